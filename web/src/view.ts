// What every view hands the shell: its main element, its sidebar content and its life hooks.
export interface View {
  el: HTMLElement;
  side: HTMLElement;
  dispose?: () => void;
  shown?: () => void;
  reload?: () => void;
}
