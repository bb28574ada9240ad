// React and ReactDOM come from the two vendor files that index.html loads
// before the page's script.
export const React = globalThis.React;
export const ReactDOM = globalThis.ReactDOM;
