// Run by the app in its main window during the account and sync end-to-end
// test: starts the browser sign-in, waits until the deep link has signed the
// app in, then edits the local meeting's title (which wakes the sync) and
// waits for the pulled meeting and folder list to appear.
const bridge = window.__SORVALEN__;
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const failures = [];

await bridge.invoke("sign_in");
let account = await bridge.invoke("get_account");
for (let i = 0; i < 300 && account.email === null; i++) {
  await wait(100);
  account = await bridge.invoke("get_account");
}
if (account.email === null) failures.push("not signed in");

await bridge.invoke("update_title", { id: "LOCAL_ID", title: "Editada aqui" });
let sessions = [];
let folders = [];
for (let i = 0; i < 300; i++) {
  sessions = await bridge.invoke("list_sessions");
  folders = await bridge.invoke("list_folders");
  if (sessions.some((s) => s.id === "REMOTE_ID") && folders.length > 0) break;
  await wait(100);
}
const remote = sessions.find((s) => s.id === "REMOTE_ID");
if (!remote) failures.push("remote meeting not pulled");
if (folders.length === 0) failures.push("folder list not pulled");
const details = await bridge.invoke("account_details");
return { failures, email: account.email, remote_title: remote ? remote.title : null,
         folders: folders.map((f) => f.title), details };
