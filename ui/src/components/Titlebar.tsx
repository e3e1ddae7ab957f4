// The main window's own title bar: drag region, brand, sidebar control and,
// outside macOS, the window buttons.
import { useEffect, useState } from "react";
import { useTexts } from "../i18n/texts";
import { currentWindow, dragRegion, onWindowResized } from "../lib/bridge";
import { shortcutLabel, useIsMacos } from "../lib/platform";
import { AppMark, IconClose, IconMaximize, IconMinimize, IconRestore, IconSidebar } from "./icons";

export interface SidebarControl {
  collapsed: boolean;
  onToggle(): void;
}

export function Titlebar({ sidebar }: { sidebar?: SidebarControl }) {
  const t = useTexts().app;
  const mac = useIsMacos();
  const [maximized, setMaximized] = useState(false);

  useEffect(() => {
    const win = currentWindow();
    const ask = () => {
      win.isMaximized().then(
        (answer) => setMaximized(answer === true),
        () => {},
      );
    };
    ask();
    return onWindowResized(ask);
  }, []);

  const toggleLabel = sidebar
    ? `${sidebar.collapsed ? t.sidebar.expand : t.sidebar.collapse} (${shortcutLabel(mac, "B", "+")})`
    : "";
  const control = sidebar && (
    <button
      type="button"
      className="sv-icon h-8 w-8 text-muted hover:text-ink"
      style={mac ? { position: "absolute", left: 78 } : { marginLeft: 2 }}
      aria-label={toggleLabel}
      title={toggleLabel}
      onClick={sidebar.onToggle}
    >
      <IconSidebar size={18} />
    </button>
  );
  const brand = (
    <div {...dragRegion} className="flex items-center gap-2">
      <AppMark width={18} height={18} />
      <span className="titlebar-title">sorvalen</span>
    </div>
  );

  if (mac) {
    return (
      <header {...dragRegion} className="titlebar titlebar-mac relative">
        {control}
        {brand}
      </header>
    );
  }
  const win = currentWindow();
  const ignore = () => {};
  return (
    <header {...dragRegion} className="titlebar">
      <div {...dragRegion} className="flex items-center gap-2">
        {control}
        {brand}
      </div>
      <div className="titlebar-controls">
        <button type="button" className="titlebar-btn" aria-label={t.titlebar.minimize} title={t.titlebar.minimize} onClick={() => win.minimize().catch(ignore)}>
          <IconMinimize size={18} strokeWidth={1.4} />
        </button>
        <button
          type="button"
          className="titlebar-btn"
          aria-label={maximized ? t.titlebar.restore : t.titlebar.maximize}
          title={maximized ? t.titlebar.restore : t.titlebar.maximize}
          onClick={() => win.toggleMaximize().catch(ignore)}
        >
          {maximized ? <IconRestore size={18} strokeWidth={1.4} /> : <IconMaximize size={18} strokeWidth={1.4} />}
        </button>
        <button type="button" className="titlebar-btn titlebar-close" aria-label={t.titlebar.close} title={t.titlebar.close} onClick={() => win.close().catch(ignore)}>
          <IconClose size={18} strokeWidth={1.4} />
        </button>
      </div>
    </header>
  );
}
