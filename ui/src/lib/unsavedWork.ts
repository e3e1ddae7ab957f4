// What the page holds that is not saved yet (transcript edits, notes being
// typed), told to the back end whenever that changes from none to some or
// back: an update's restart waits while the page holds any.
import { api } from "./api";

const holders = new Set<string>();
let told = false;

/** `source` holds unsaved work (true) or no longer does (false). */
export function setUnsavedWork(source: string, unsaved: boolean): void {
  if (unsaved) holders.add(source);
  else holders.delete(source);
  const any = holders.size > 0;
  if (any === told) return;
  told = any;
  void api.setUnsavedWork(any).catch(() => {});
}
