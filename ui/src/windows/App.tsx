// The main window's root. For now it shows the start-up screen while the
// rest of the main window is built.
import { IconSpinner } from "../components/icons";
import { useTexts } from "../i18n/texts";

export function App() {
  const t = useTexts();
  return (
    <div className="flex h-full flex-col bg-frame">
      <div className="flex flex-1 items-center justify-center px-8 text-center text-muted">
        <div className="sv-delayed flex flex-col items-center gap-3">
          <IconSpinner size={28} style={{ color: "var(--color-accent-fg)" }} />
          <p className="m-0 text-sm">{t.app.connecting}</p>
        </div>
      </div>
    </div>
  );
}
