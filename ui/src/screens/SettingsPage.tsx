// Mount point of the settings page: it covers the area below the title bar
// while open. For now only the way back.
import { useTexts } from "../i18n/texts";
import type { AccountState } from "../lib/account";
import { IconBack } from "../components/icons";

export function SettingsPage({ onClose }: { account: AccountState; onClose(): void }) {
  const t = useTexts().settings.nav;
  return (
    <div className="sv-vt-settings absolute inset-0 z-30 flex flex-col bg-frame px-2 pb-2" data-settings-page="">
      <div className="flex-1 rounded-2xl border border-solid border-line bg-sheet p-8">
        <button type="button" className="sv-icon gap-2 px-3 py-2 text-sm" onClick={onClose}>
          <IconBack size={16} />
          {t.back}
        </button>
        <h1 className="m-0 mt-6 font-serif text-[32px] font-normal text-ink">{t.title}</h1>
      </div>
    </div>
  );
}
