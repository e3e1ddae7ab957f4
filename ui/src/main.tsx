// Start of the page, the same in every window: pick the root by the window's
// label, start the theme and language stores, and (main window only) keep
// the back end's interface language in step with the page's.
import "@fontsource/instrument-sans/400.css";
import "@fontsource/instrument-sans/500.css";
import "@fontsource/instrument-sans/600.css";
import "@fontsource/instrument-sans/700.css";
import "@fontsource-variable/fraunces/full.css";
import "@fontsource/dm-mono/400.css";
import "@fontsource/dm-mono/500.css";
import "@fontsource/caveat/600.css";
import "./styles/index.css";

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { api } from "./lib/api";
import { currentLabel } from "./lib/bridge";
import { effectiveLanguage, initLanguage, subscribeLanguage } from "./lib/language";
import { initTheme } from "./lib/theme";
import { markHiddenRoot } from "./lib/visibility";
import { App } from "./windows/App";
import { CallPrompt } from "./windows/CallPrompt";
import { Widget } from "./windows/Widget";

function reportLanguage(): void {
  api.setUiLanguage(effectiveLanguage()).catch((err: unknown) => {
    console.error("[language] set_ui_language failed:", err);
  });
}

const label = currentLabel();
const floating = label === "widget" || label === "callprompt";
if (floating) document.documentElement.dataset.window = label;

markHiddenRoot();
initTheme();
initLanguage();

// The back end's language follows the main window alone.
if (!floating) {
  reportLanguage();
  subscribeLanguage(reportLanguage);
}

const Root = label === "widget" ? Widget : label === "callprompt" ? CallPrompt : App;
const container = document.getElementById("root");
if (container) {
  createRoot(container).render(
    <StrictMode>
      <Root />
    </StrictMode>,
  );
}
