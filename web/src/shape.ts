// A small runtime description of a JSON answer, from which its TypeScript type is inferred: the
// route answer types are written once, as shapes, and a test checks the real server against them.
// Views import only the types, so none of this reaches the bundle.

export interface Shape<T> {
  // The problems of `v` against this shape, each prefixed by where in the answer it is.
  check(v: unknown, at: string): string[];
  readonly optional?: boolean;
  // Carries the inferred type only; never set.
  readonly _type?: T;
}

export type Infer<S> = S extends Shape<infer T> ? T : never;

const typeName = (v: unknown) => (v === null ? "null" : Array.isArray(v) ? "array" : typeof v);

function prim<T>(name: "string" | "number" | "boolean"): Shape<T> {
  return { check: (v, at) => (typeof v === name ? [] : [`${at}: ${name} expected, got ${typeName(v)}`]) };
}

export const str: Shape<string> = prim("string");
export const num: Shape<number> = prim("number");
export const bool: Shape<boolean> = prim("boolean");
// A value the views only pass on or print, whatever its JSON type.
export const json: Shape<unknown> = { check: () => [] };

// A key that may be missing (or null, as the server writes an absent value).
export function opt<T>(s: Shape<T>): Shape<T | undefined> & { readonly optional: true } {
  return { optional: true, check: (v, at) => (v === undefined || v === null ? [] : s.check(v, at)) };
}

export function nullable<T>(s: Shape<T>): Shape<T | null> {
  return { check: (v, at) => (v === null ? [] : s.check(v, at)) };
}

export function arr<T>(s: Shape<T>): Shape<T[]> {
  return {
    check: (v, at) => (Array.isArray(v) ? v.flatMap((x, i) => s.check(x, `${at}[${i}]`)) : [`${at}: array expected, got ${typeName(v)}`]),
  };
}

export function rec<T>(s: Shape<T>): Shape<Record<string, T>> {
  return {
    check: (v, at) =>
      typeName(v) === "object"
        ? Object.entries(v as Record<string, unknown>).flatMap(([k, x]) => s.check(x, `${at}.${k}`))
        : [`${at}: object expected, got ${typeName(v)}`],
  };
}

export function oneOf<A, B>(a: Shape<A>, b: Shape<B>): Shape<A | B> {
  return {
    check: (v, at) => {
      const ea = a.check(v, at);
      if (!ea.length) return [];
      const eb = b.check(v, at);
      return eb.length ? [...ea, ...eb] : [];
    },
  };
}

type Fields = Record<string, Shape<unknown>>;
type OptionalKeys<F extends Fields> = { [K in keyof F]: F[K] extends { optional: true } ? K : never }[keyof F];
type Flat<T> = { [K in keyof T]: T[K] };
export type ObjOf<F extends Fields> = Flat<
  { [K in Exclude<keyof F, OptionalKeys<F>>]: Infer<F[K]> } & { [K in OptionalKeys<F>]?: Infer<F[K]> }
>;

// An object with these keys; keys the views do not read may be present besides.
export function obj<F extends Fields>(fields: F): Shape<ObjOf<F>> {
  return {
    check: (v, at) => {
      if (typeName(v) !== "object") return [`${at}: object expected, got ${typeName(v)}`];
      const o = v as Record<string, unknown>;
      return Object.entries(fields).flatMap(([k, s]) =>
        k in o || s.optional ? s.check(o[k], `${at}.${k}`) : [`${at}.${k}: missing`],
      );
    },
  };
}
