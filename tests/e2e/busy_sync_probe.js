// Run by the app in its main window during the busy-sync end-to-end test:
// asks for the summary of MEETING_ID and, while it runs, keeps waking the
// sync (a title edit of OTHER_ID wakes it); then, when WAIT_GONE is true,
// waits until MEETING_ID is gone from the library.
const bridge = window.__SORVALEN__;
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let outcome = null;
bridge.invoke("summarize_session", { id: "MEETING_ID" }).then(
  () => { outcome = "ok"; },
  (error) => { outcome = String(error); });
for (let i = 0; i < 300 && outcome === null; i++) {
  await bridge.invoke("update_title", { id: "OTHER_ID", title: "Outra " + i });
  await wait(100);
}
let gone = false;
for (let i = 0; WAIT_GONE && i < 300 && !gone; i++) {
  const sessions = await bridge.invoke("list_sessions");
  gone = !sessions.some((s) => s.id === "MEETING_ID");
  if (!gone) await wait(100);
}
return { summary: outcome, gone };
