// Mount point of the account strip at the foot of the sidebar: the e-mail and
// the way to the settings page.
import { useTexts } from "../i18n/texts";
import type { AccountState } from "../lib/account";
import { IconGear } from "../components/icons";

export function AccountFooter({ account, onOpenSettings }: { account: AccountState; onOpenSettings(): void }) {
  const t = useTexts().sidebar.accountFooter;
  return (
    <div className="flex items-center gap-2 border-0 border-t border-solid border-line-soft pt-3">
      <span className="min-w-0 flex-1 truncate px-2 text-[13px] text-muted">{account.state?.email ?? t.fallback}</span>
      <button type="button" className="sv-icon h-8 w-8" aria-label={t.settingsLabel} title={t.settingsLabel} onClick={onOpenSettings}>
        <IconGear size={16} />
      </button>
    </div>
  );
}
