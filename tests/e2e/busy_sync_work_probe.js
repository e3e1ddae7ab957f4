// Run by the app in its main window during the busy-sync end-to-end test's
// retranscription runs: asks for the retranscription of MEETING_ID and makes
// the user's changes of the case CASE meanwhile:
//   folders  waits until THIRD_ID's title from the other device has arrived
//            (the page that holds the busy meeting's change and the folder
//            list has been pulled), creates the folder "Local", then keeps
//            waking the sync (a title edit of OTHER_ID wakes it) until the
//            work answers;
//   rename   waits until THIRD_ID's title from the other device has arrived,
//            renames it, keeps waking the sync until the work answers, then
//            edits THIRD_ID's notes;
//   after    waits until the first round has pulled (OTHER_ID's title from
//            the other device), then asks for the retranscription and wakes
//            nothing: the round that pulls comes when the work ends.
// Then a few more wake-ups, so that what the rounds push is out.
const bridge = window.__SORVALEN__;
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const title = async (id) => (await bridge.invoke("get_session", { id })).title;
const until = async (test) => {
  for (let i = 0; i < 300; i++) {
    if (await test()) return true;
    await wait(100);
  }
  return false;
};
let wakes = 0;
const wake = () => bridge.invoke("update_title", { id: "OTHER_ID", title: "Outra " + wakes++ });

let outcome = null;
const retranscribe = () =>
  bridge.invoke("retranscribe_session", { id: "MEETING_ID" }).then(
    () => { outcome = "ok"; },
    (error) => { outcome = String(error); });
const seen = {};
if ("CASE" === "after") {
  seen.first_round = await until(async () => (await title("OTHER_ID")) === "Outra de lá");
  retranscribe();
  await until(async () => outcome !== null);
} else {
  retranscribe();
  seen.pulled = await until(async () => (await title("THIRD_ID")) === "Terceira de lá");
  if ("CASE" === "folders") await bridge.invoke("create_folder", { title: "Local" });
  if ("CASE" === "rename") await bridge.invoke("update_title", { id: "THIRD_ID", title: "Minha terceira" });
  for (let i = 0; i < 300 && outcome === null; i++) {
    await wake();
    await wait(100);
  }
}
for (let i = 0; i < 3; i++) {
  await wake();
  await wait(300);
}
if ("CASE" === "rename") {
  await bridge.invoke("update_private_notes", { id: "THIRD_ID", notes: "nota daqui" });
  for (let i = 0; i < 3; i++) {
    await wake();
    await wait(300);
  }
}
return { retranscription: outcome, ...seen };
