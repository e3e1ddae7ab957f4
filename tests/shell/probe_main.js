// Run by the app in its main window (SORVALEN_PROBE_SCRIPT) during the smoke test.
// Answers what the page sees: the bridge, a command round trip, the errors'
// texts and the package path handed over by a second launch.
const bridge = window.__SORVALEN__;
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

check(bridge && bridge.label === "main", "bridge label");
check(document.title.length > 0 && document.body.childElementCount > 0, "page shown");
check((await bridge.invoke("is_macos")) === false, "is_macos");
// The configuration asks for port 0: once listening, the address names the bound port.
let mcp = await bridge.invoke("mcp_status");
for (let i = 0; i < 50 && !mcp.running && mcp.error === null; i++) {
  await new Promise((resolve) => setTimeout(resolve, 100));
  mcp = await bridge.invoke("mcp_status");
}
check(mcp.enabled && mcp.running && /^http:\/\/127\.0\.0\.1:[1-9][0-9]*\/mcp$/.test(mcp.url),
      "mcp server on the bound port: " + JSON.stringify(mcp));
let notFound = null;
try { await bridge.invoke("no_such_command"); } catch (e) { notFound = e; }
check(notFound === "Command no_such_command not found", "unknown command text");
let badArgs = null;
try { await bridge.invoke("get_private_notes", { id: 5 }); } catch (e) { badArgs = e; }
check(badArgs === "invalid args `id` for command `get_private_notes`: invalid type: integer `5`, expected a string",
      "argument error text");
check((await bridge.invoke("shell:app_version")) === "0.2.3", "app version");

// Writes sent in order from one page land in that order: the last one stays on
// disk and the replies come back in the order of the calls.
const replies = [];
const writes = [];
for (let i = 0; i < 100; i++) {
  writes.push(bridge.invoke("update_corrections", { corrections: { palavra: "v" + i } })
    .then(() => replies.push(i), (e) => replies.push("error " + e)));
}
await Promise.all(writes);
check(JSON.stringify(await bridge.invoke("get_corrections")) === '{"palavra":"v99"}',
      "ordered writes end with the last: " + JSON.stringify(await bridge.invoke("get_corrections")));
check(replies.every((r, i) => r === i), "replies in call order: " + replies.join(","));

// The content security policy: an inline script never runs.
const inline = document.createElement("script");
inline.textContent = "window.__inlineRan = true;";
document.head.appendChild(inline);
check(window.__inlineRan === undefined, "content security policy");

// Navigation to another origin is refused: the page stays where it is.
window.location.assign("https://example.invalid/elsewhere");
await new Promise((resolve) => setTimeout(resolve, 300));
check(window.location.protocol === "sorvalen-app:", "navigation to another origin refused");

// The second launch's package path (it may arrive before or after this page loaded).
let pending = null;
const deadline = Date.now() + (WAIT_FOR_PACKAGE ? 20000 : 0);
do {
  pending = await bridge.invoke("take_pending_package");
  if (pending !== null || !WAIT_FOR_PACKAGE) break;
  await new Promise((resolve) => setTimeout(resolve, 200));
} while (Date.now() < deadline);

// Each window's page has its own bridge: its own label, and its calls answered
// as that window's (its own size, told apart by the floating windows' fixed sizes).
const sizes = {};
for (const label of ["main", "widget", "callprompt"]) {
  const [own, size] = await bridge.invoke("shell:probe_eval", { label, body:
    "const b = window.__SORVALEN__; return [b.label, await b.invoke('shell:window', { op: 'outer_size' })];" });
  check(own === label, `bridge label in ${label}: ${own}`);
  sizes[label] = `${size.width}x${size.height}`;
}
check(new Set(Object.values(sizes)).size === 3 && sizes.widget === "164x68" && sizes.callprompt === "368x202",
      "each window's calls answered as its own: " + JSON.stringify(sizes));

// Closing the window only hides it, and saves its size and position.
if (CLOSE_AT_END) await bridge.invoke("shell:window", { op: "close" });

return { failures, pending };
