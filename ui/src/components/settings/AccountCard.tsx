// The signed-in account: avatar, e-mail, the way to the site's account page,
// the account state's error, and signing out (no confirmation step).
import { useTexts } from "../../i18n/texts";
import type { AccountState } from "../../lib/account";
import { api } from "../../lib/api";
import { avatarInitial } from "../../lib/settings";
import { IconExternal } from "../icons";

export function AccountCard({ account }: { account: AccountState }) {
  const t = useTexts().settings.account;
  const email = account.state?.email ?? "";
  return (
    <div className="flex flex-col gap-4">
      <div className="flex items-center gap-4 rounded-[18px] border border-solid border-line bg-sheet p-5">
        <span
          aria-hidden="true"
          className="flex h-[52px] w-[52px] flex-none items-center justify-center rounded-full bg-tone-green font-serif text-[22px] text-ink"
        >
          {avatarInitial(email)}
        </span>
        <div className="min-w-0 flex-1">
          <div className="truncate text-[15px] font-semibold text-ink">{email}</div>
          <div className="mt-0.5 text-[13px] text-muted">{t.fallback}</div>
        </div>
        <button
          type="button"
          className="sv-press inline-flex flex-none cursor-pointer items-center gap-1.5 rounded-full border border-solid border-line-strong bg-sheet px-3.5 py-2 text-[13px] font-medium text-ink hover:bg-fill"
          onClick={() => {
            api.openSite("/account").catch(() => {});
          }}
        >
          {t.manage}
          <IconExternal size={14} />
        </button>
      </div>
      {account.error && (
        <div role="alert" className="rounded-xl bg-recording-tint px-3.5 py-2.5 text-[13px] text-recording-dark">
          {account.error}
        </div>
      )}
      <div className="flex items-center gap-4">
        <p className="m-0 flex-1 text-[13px] leading-normal text-muted">{t.signOutNote}</p>
        <button
          type="button"
          className="sv-press flex-none cursor-pointer rounded-full border border-solid border-danger-line bg-recording-tint px-3.5 py-2 text-[13px] font-semibold text-recording-dark hover:border-recording"
          onClick={account.signOut}
        >
          {t.signOut}
        </button>
      </div>
    </div>
  );
}
