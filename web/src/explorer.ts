// Views: Viruri and Zez Izi under one sidebar switch; the one left is disposed.
import { render } from "lit-html";
import type { View } from "./view";
import { box, sideList } from "./viewparts";
import { viruriView } from "./viruri";
import { zezIziView } from "./zezizi";

// Fills the view's box, made before this module loaded.
export function explorerView(v: View = box("view-viruri"), first = "Viruri"): View {
  const head = document.createElement("div");
  v.side.appendChild(head);
  let inner: View | null = null;
  const pick = (s: string) => {
    inner?.dispose?.();
    inner?.el.remove();
    inner?.side.remove();
    inner = s === "Viruri" ? viruriView() : zezIziView();
    render(sideList("Explorer", ["Viruri", "Zez Izi"], pick, s), head);
    v.el.replaceChildren(inner.el);
    v.side.appendChild(inner.side);
  };
  pick(first);
  v.dispose = () => inner?.dispose?.();
  return v;
}
