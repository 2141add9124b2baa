// The page shipped with the connector until the first published bundle replaces it.
const root = document.getElementById("corvane-root");
if (root) root.dataset.bundle = String(window.__CORVANE_WEB_BUNDLE_SHA__ || "");
