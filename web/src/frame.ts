// The shell's frame: view bar, sidebar, main area and status bar, without their content. It is
// static markup, written into index.html when the application is built, so the page paints as
// soon as its stylesheet is in, before any script runs; the shell then wires it up. Pure: no DOM.

export const VIEWS: { id: string; label: string }[] = [
  { id: "chat", label: "Chat" },
  { id: "viruri", label: "Views" },
  { id: "brelm", label: "Brelm" },
  { id: "agents", label: "Vaulets" },
  { id: "channels", label: "Channels" },
  { id: "traces", label: "Vezi" },
  { id: "logs", label: "Brain Logs" },
];

const MENU =
  '<svg class="icon" viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" stroke-width="2" ' +
  'stroke-linecap="round" aria-hidden="true"><path d="M4 6h16M4 12h16M4 18h16"/></svg>';
const THEME =
  '<svg class="icon" viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" stroke-width="2" ' +
  'aria-hidden="true"><circle cx="12" cy="12" r="9"/><path d="M12 3a9 9 0 0 0 0 18z" fill="currentColor"/></svg>';

export const FRAME_HTML =
  '<div class="shell">' +
  '<header class="viewbar" data-testid="view-bar">' +
  `<button class="drawer-btn" data-testid="drawer-toggle" aria-label="Sidebar">${MENU}</button>` +
  '<nav class="views">' +
  VIEWS.map((v) => `<button class="vbtn" data-view="${v.id}" data-testid="nav-${v.id}">${v.label}</button>`).join("") +
  "</nav>" +
  '<span class="spacer"></span><span class="bell-host"></span>' +
  `<button data-testid="theme-toggle" title="Theme" aria-label="Theme">${THEME}</button>` +
  '<button class="vbtn" data-view="settings" data-testid="nav-settings">Settings</button>' +
  "</header>" +
  '<div class="body">' +
  '<aside class="sidebar" data-testid="sidebar"><div class="side-content"></div>' +
  '<div class="resizer" data-testid="sidebar-resizer" title="Drag to resize; double-click to reset"></div></aside>' +
  '<div class="scrim"></div><main class="main"></main>' +
  "</div>" +
  '<footer class="statusbar" data-testid="status-bar"></footer>' +
  "</div>";

// The placeholder index.html carries before the build fills it.
export const APP_PLACEHOLDER = '<div id="app"></div>';
