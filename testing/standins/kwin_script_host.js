// Runs one KWin script under node for the stand-in KWin (kwin.py), with a mocked
// `workspace`, `print` and `callDBus`. Everything the script does that KWin would act on is
// written to standard output as one JSON line each, for the stand-in to carry out:
//
//   {"print": text}                      print(...)
//   {"callDBus": [service, path, iface, method, args...]}
//   {"raise": caption}                   workspace.raiseWindow(w)
//   {"activate": caption, "index": i}    workspace.activeWindow = w (or activeClient)
//   {"ran": true}                        the script's top level has finished
//   {"error": text}                      the script threw
//
//   node kwin_script_host.js SCRIPT STATE_JSON
//
// STATE_JSON describes the workspace:
//   {"api": "stackingOrder" | "windowList" | "clientList" | "none",
//    "activeProperty": "activeWindow" | "activeClient",
//    "desktops": ["d1", "d2"], "currentDesktop": "d1" | null,
//    "currentActivity": "a1" | null,
//    "active": index | null,
//    "windows": [{"caption", "resourceClass", "minimized", "normalWindow", "onAllDesktops",
//                 "desktops": ["d1" (the workspace's own desktop object) | {"id": "d1"} (another
//                              object with that id)],
//                 "activities": [...], "frameGeometry": {"x", "y", "width", "height"}}]}
// Fields left out stay undefined, as they would on an older KWin.
//
// Standard input takes one JSON command a line while the script lives:
//   {"activate": index | null}   makes that window active and emits workspace.windowActivated
// The host ends when standard input closes (the stand-in's `stop`).
'use strict';
const fs = require('fs');
const vm = require('vm');
const readline = require('readline');

function emit(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

const scriptPath = process.argv[2];
const state = JSON.parse(process.argv[3] || '{}');

const desktopObjects = {};
for (const id of state.desktops || []) desktopObjects[id] = {id: id, name: 'Desktop ' + id};

function makeWindow(spec) {
  if (spec === null) return null;
  const w = {};
  for (const key of Object.keys(spec)) {
    if (key === 'desktops') {
      w.desktops = spec.desktops.map((d) => (typeof d === 'string' ? desktopObjects[d] : {id: d.id}));
    } else {
      w[key] = spec[key];
    }
  }
  return w;
}
const windows = (state.windows || []).map(makeWindow);

function signal() {
  const handlers = [];
  return {
    connect(fn) { handlers.push(fn); },
    disconnect(fn) {
      const i = handlers.indexOf(fn);
      if (i >= 0) handlers.splice(i, 1);
    },
    fire(...args) { for (const fn of handlers.slice()) fn(...args); },
  };
}

let active = state.active === undefined || state.active === null ? null : windows[state.active];
const workspace = {
  windowActivated: signal(),
  raiseWindow(w) { emit({raise: w ? w.caption : null}); },
};
const api = state.api || 'stackingOrder';
if (api === 'stackingOrder') workspace.stackingOrder = windows;
if (api === 'windowList') workspace.windowList = () => windows;
if (api === 'clientList') workspace.clientList = () => windows;
if (state.currentDesktop !== undefined) {
  workspace.currentDesktop = state.currentDesktop === null ? null : desktopObjects[state.currentDesktop];
}
if (state.currentActivity !== undefined) workspace.currentActivity = state.currentActivity;
const activeProperty = state.activeProperty || 'activeWindow';
Object.defineProperty(workspace, activeProperty, {
  enumerable: true,
  get() { return active; },
  set(w) {
    active = w;
    emit({activate: w ? w.caption : null, index: w ? windows.indexOf(w) : null});
  },
});
const context = {
  workspace: workspace,
  print: (...args) => emit({print: args.map(String).join(' ')}),
  callDBus: (...args) => {
    // The last argument of KWin's callDBus may be the reply function; it is not sent.
    if (args.length > 0 && typeof args[args.length - 1] === 'function') args.pop();
    emit({callDBus: args});
  },
  String: String,
};
vm.createContext(context);

try {
  vm.runInContext(fs.readFileSync(scriptPath, 'utf8'), context, {filename: scriptPath});
} catch (e) {
  emit({error: String(e && e.stack ? e.stack : e)});
}
emit({ran: true});

const rl = readline.createInterface({input: process.stdin});
rl.on('line', (line) => {
  if (!line.trim()) return;
  const cmd = JSON.parse(line);
  if ('activate' in cmd) {
    active = cmd.activate === null ? null : windows[cmd.activate];
    workspace.windowActivated.fire(active);
  }
});
rl.on('close', () => process.exit(0));
