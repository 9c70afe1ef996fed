// Just enough of a DOM element for the page modules that only write text, classes and
// attributes, and listen to clicks and changes.
export function fakeElement(text = '') {
  const classes = new Set();
  const attrs = new Map();
  const listeners = new Map();
  return {
    textContent: text,
    disabled: false,
    checked: false,
    style: {},
    get className() {
      return [...classes].join(' ');
    },
    set className(v) {
      classes.clear();
      for (const c of String(v).split(/\s+/)) if (c) classes.add(c);
    },
    classList: {
      add: (...cs) => cs.forEach((c) => classes.add(c)),
      remove: (...cs) => cs.forEach((c) => classes.delete(c)),
      toggle: (c, on = !classes.has(c)) => (on ? classes.add(c) : classes.delete(c), on),
      contains: (c) => classes.has(c),
    },
    setAttribute: (n, v) => attrs.set(n, String(v)),
    getAttribute: (n) => attrs.get(n) ?? null,
    removeAttribute: (n) => attrs.delete(n),
    hasAttribute: (n) => attrs.has(n),
    toggleAttribute: (n, on) => (on ? attrs.set(n, '') : attrs.delete(n), on),
    addEventListener(name, fn) {
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(fn);
    },
    dispatch(name, ev = {}) {
      return Promise.all((listeners.get(name) ?? []).map((fn) => fn(ev)));
    },
    click() {
      return this.dispatch('click');
    },
    children: [],
    appendChild(child) {
      this.children.push(child);
      return child;
    },
  };
}

/** Enough of a document to make fake elements. */
export const fakeDocument = { createElement: () => fakeElement() };

/** A registry of fake elements that makes each id on first use. */
export function fakeRegistry() {
  return new Proxy({}, { get: (els, id) => (els[id] ??= fakeElement()) });
}
