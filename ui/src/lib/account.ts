// The account state of the main window (`useAccount`).
import { useCallback, useEffect, useState } from "react";
import { api } from "./api";
import { errorText } from "./errors";
import type { Account } from "./types";

export interface AccountState {
  state: Account | null;
  details: unknown;
  signingIn: boolean;
  error: string | null;
  signIn(): void;
  signOut(): void;
  refresh(): void;
}

export function useAccount(): AccountState {
  const [state, setState] = useState<Account | null>(null);
  const [details, setDetails] = useState<unknown>(null);
  const [signingIn, setSigningIn] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    api.getAccount().then(
      (account) => live && setState(account),
      (err: unknown) => {
        if (!live) return;
        setState({ email: null });
        setError(errorText(err));
      },
    );
    const offs = [
      api.onAccountChanged((account) => {
        setState(account);
        setSigningIn(false);
        setError(null);
        if (account.email === null) setDetails(null);
      }),
      api.onAccountError((message) => {
        setSigningIn(false);
        setError(message);
      }),
    ];
    return () => {
      live = false;
      for (const off of offs) void off.then((unlisten) => unlisten());
    };
  }, []);

  const email = state?.email ?? null;

  const refresh = useCallback(() => {
    api.accountDetails().then(
      (answer) => {
        setDetails(answer);
        setError(null);
      },
      (err: unknown) => setError(errorText(err)),
    );
  }, []);

  // The account check: at once while signed in, and whenever the window gains focus.
  useEffect(() => {
    if (email === null) return;
    refresh();
    window.addEventListener("focus", refresh);
    return () => window.removeEventListener("focus", refresh);
  }, [email, refresh]);

  const signIn = useCallback(() => {
    setError(null);
    setSigningIn(true);
    api.signIn().catch((err: unknown) => {
      setSigningIn(false);
      setError(errorText(err));
    });
  }, []);

  const signOut = useCallback(() => {
    api.signOut().then(
      (account) => {
        setState(account);
        setDetails(null);
      },
      (err: unknown) => setError(errorText(err)),
    );
  }, []);

  return { state, details, signingIn, error, signIn, signOut, refresh };
}
