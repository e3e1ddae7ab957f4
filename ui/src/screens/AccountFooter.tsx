// The account strip at the foot of the expanded sidebar: the signed-in
// e-mail and the gear, both opening the settings page.
import { useTexts } from "../i18n/texts";
import type { AccountState } from "../lib/account";
import { avatarInitial } from "../lib/settings";
import { IconGear } from "../components/icons";

export function AccountFooter({ account, onOpenSettings }: { account: AccountState; onOpenSettings(): void }) {
  const t = useTexts().sidebar.accountFooter;
  const email = account.state?.email ?? "";
  return (
    <div className="flex items-center gap-1 border-0 border-t border-solid border-line-soft pt-2" data-account-footer="">
      <button
        type="button"
        className="sv-row flex min-w-0 flex-1 cursor-pointer items-center gap-2.5 rounded-[10px] border-0 bg-transparent px-2 py-1.5 text-left"
        onClick={onOpenSettings}
      >
        <span
          aria-hidden="true"
          className="flex h-[34px] w-[34px] flex-none items-center justify-center rounded-full bg-tone-green font-serif text-[15px] text-ink"
        >
          {avatarInitial(email)}
        </span>
        <span className="flex min-w-0 flex-col">
          <span className="truncate text-[13px] font-semibold text-ink">{email}</span>
          <span className="truncate text-xs text-muted">{t.fallback}</span>
        </span>
      </button>
      <button
        type="button"
        className="sv-icon-btn flex-none"
        aria-label={t.settingsLabel}
        title={t.settingsLabel}
        onClick={onOpenSettings}
      >
        <IconGear size={18} />
      </button>
    </div>
  );
}
