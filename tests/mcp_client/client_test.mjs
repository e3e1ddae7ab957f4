// Talks to a running MCP endpoint with the reference TypeScript client:
// connect, list the tools, call a listing tool, search what was said and the
// meetings, make a failing call, send bad arguments, let hundreds of one-shot
// clients come and go, end the session. Usage: node client_test.mjs URL MEETING_ID
// [SERVICE_LOG [BEHIND]] (the URL must be on the loopback interface). With the
// request log of the fake service that the server talks to, it also has the
// meeting summarised and asks a question over the library, and checks what
// the service received. With BEHIND, the folder that the server's data folder
// shows through a FUSE mount, it adds a meeting there, behind the mount, and
// finds it listed and searched at once. Exits non-zero on the first unmet
// expectation; the whole run is bounded in time.
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, meetingId, serviceLog, behind] = process.argv.slice(2);
assert.ok(url && meetingId, "usage: node client_test.mjs URL MEETING_ID");
const endpoint = new URL(url);
assert.ok(["127.0.0.1", "localhost", "[::1]"].includes(endpoint.hostname), "loopback only");

const deadline = setTimeout(() => {
  console.error("mcp client test: time-out");
  process.exit(2);
}, 60000);

let passed = 0;
async function check(name, body) {
  await body();
  passed += 1;
  console.log(`ok - ${name}`);
}

const client = new Client({ name: "sorvalen-client-test", version: "1.0.0" });
const transport = new StreamableHTTPClientTransport(endpoint);

await check("connects and negotiates a protocol version", async () => {
  await client.connect(transport);
  assert.equal(client.getServerVersion()?.name, "sorvalen");
  assert.ok(transport.sessionId, "the server named a session");
  assert.match(client.getInstructions() ?? "", /^sorvalen records/);
});

await check("lists the 20 tools sorted by name", async () => {
  const { tools, nextCursor } = await client.listTools();
  assert.equal(nextCursor, undefined);
  const names = tools.map((t) => t.name);
  assert.equal(names.length, 20);
  assert.deepEqual(names, [...names].sort());
  assert.equal(names[0], "add_meeting_to_folder");
  assert.deepEqual(tools.find((t) => t.name === "rename_meeting").annotations, { idempotentHint: true });
});

await check("calls a listing tool on the fixture library", async () => {
  const result = await client.callTool({ name: "list_meetings", arguments: { limit: 10 } });
  assert.notEqual(result.isError, true, JSON.stringify(result));
  const page = JSON.parse(result.content[0].text);
  assert.ok(page.meetings.some((m) => m.id === meetingId), result.content[0].text);
});

await check("searches what was said and the meetings", async () => {
  const said = await client.callTool({ name: "search_transcripts", arguments: { keywords: ["SHIP the BÊTA"] } });
  assert.notEqual(said.isError, true, JSON.stringify(said));
  const found = JSON.parse(said.content[0].text);
  assert.equal(found.passage_count, 1, said.content[0].text);
  assert.deepEqual([found.passages[0].meeting_id, found.passages[0].timestamp, found.passages[0].text],
                   [meetingId, "00:00:01", "let's ship the beta in May"]);
  const none = await client.callTool({ name: "search_transcripts", arguments: { keywords: ["zimbrofax"] } });
  assert.deepEqual(JSON.parse(none.content[0].text),
                   { limit_reached: false, meetings_searched: 1, passage_count: 0, passages: [] });
  const meetings = await client.callTool({ name: "search_meetings", arguments: { keywords: ["WEEKLY"] } });
  assert.deepEqual(JSON.parse(meetings.content[0].text).meetings.map((m) => m.id), [meetingId]);
});

await check("a failing tool answers isError true", async () => {
  const result = await client.callTool({ name: "get_meeting_transcript", arguments: { meeting_id: "nope" } });
  assert.equal(result.isError, true);
  assert.equal(result.content[0].text, "Meeting 'nope' not found.");
});

await check("bad arguments are JSON-RPC error -32602", async () => {
  await assert.rejects(
    client.callTool({ name: "list_meetings", arguments: { limit: -1 } }),
    (err) => err.code === -32602 && /invalid value: integer `-1`, expected usize/.test(err.message),
  );
  await assert.rejects(client.callTool({ name: "no_such_tool", arguments: {} }), (err) => err.code === -32602);
});

if (serviceLog) {
  const chatPrompts = () =>
    readFileSync(serviceLog, "utf8")
      .split("\n")
      .filter((line) => line.trim() !== "")
      .map((line) => JSON.parse(line))
      .filter((r) => r.path === "/v1/chat/completions")
      .map((r) => r.prompt);

  await check("generate_summary writes the meeting's summary and title", async () => {
    const result = await client.callTool({ name: "generate_summary", arguments: { meeting_id: ` ${meetingId} ` } });
    assert.notEqual(result.isError, true, JSON.stringify(result));
    assert.deepEqual(JSON.parse(result.content[0].text), {
      meeting_id: meetingId,
      summary: "## Roadmap\n- ship the beta in May",
      title: "Roadmap review",
    });
    const prompts = chatPrompts();
    assert.equal(prompts.length, 1);
    assert.ok(prompts[0].includes("--- TRANSCRIÇÃO ---\n[00:00:01] Você: let's ship the beta in May\n--- FIM ---\n"), prompts[0]);
    const again = await client.callTool({ name: "get_meetings", arguments: { meeting_ids: [meetingId] } });
    assert.match(again.content[0].text, /"title": "Roadmap review"/);
  });

  await check("query_meetings answers from the summarised library", async () => {
    const result = await client.callTool({ name: "query_meetings", arguments: { query: "When is the beta?" } });
    assert.notEqual(result.isError, true, JSON.stringify(result));
    assert.deepEqual(JSON.parse(result.content[0].text), {
      answer: `In May [${meetingId}]`,
      meetings_used: [meetingId],
    });
    const prompts = chatPrompts();
    assert.equal(prompts.length, 2);
    assert.ok(
      prompts[1].includes(`--- MEETINGS ---\n## [${meetingId}] Roadmap review (2025-03-14T09:30)\n\n### Summary\n## Roadmap\n- ship the beta in May\n\n\n--- END ---\n\nQuestion: When is the beta?\n`),
      prompts[1],
    );
  });
}

if (behind) {
  await check("a meeting added behind the data folder's mount is listed and found at once", async () => {
    const listed = async () => JSON.parse((await client.callTool({ name: "list_meetings", arguments: {} })).content[0].text);
    assert.equal((await listed()).total_count, 1);
    const id = "20250315-100000-000";
    const record = {
      id, title: "Budget from afar", state: "done", started_at: 1742029200.0, ended_at: 1742029260.0,
      duration_seconds: 60.0, has_summary: false, summary_backend: null, summary: null, error: null, progress: "Pronto.",
    };
    writeFileSync(`${behind}/notes/${id}.json`, JSON.stringify(record, null, 2));
    const page = await listed();
    assert.equal(page.total_count, 2, JSON.stringify(page));
    assert.equal(page.meetings[0].title, "Budget from afar");
    const found = await client.callTool({ name: "search_meetings", arguments: { keywords: ["afar"] } });
    assert.deepEqual(JSON.parse(found.content[0].text).meetings.map((m) => m.id), [id]);
  });
}

await check("hundreds of one-shot clients never lock out a new one", async () => {
  // Each connects, makes one call and goes without ending its session, as a
  // command-line agent run or a killed client does; the regular client goes on.
  for (let at = 0; at < 300; at += 10) {
    await Promise.all(
      Array.from({ length: 10 }, async () => {
        const oneShot = new Client({ name: "one-shot", version: "1.0.0" });
        oneShot.onerror = () => {}; // its event stream may be refused: streams are few
        await oneShot.connect(new StreamableHTTPClientTransport(endpoint));
        const status = await oneShot.callTool({ name: "get_recording_status", arguments: {} });
        assert.notEqual(status.isError, true, JSON.stringify(status));
        await oneShot.close();
      }),
    );
    const { tools } = await client.listTools();
    assert.equal(tools.length, 20);
  }
});

await check("ends the session", async () => {
  const id = transport.sessionId;
  await transport.terminateSession();
  assert.equal(transport.sessionId, undefined);
  const after = await fetch(endpoint, {
    method: "POST",
    headers: { "content-type": "application/json", accept: "application/json, text/event-stream", "mcp-session-id": id },
    body: JSON.stringify({ jsonrpc: "2.0", id: 9, method: "tools/list" }),
  });
  assert.equal(after.status, 404);
  await client.close();
});

clearTimeout(deadline);
console.log(`${passed} passed, 0 failed`);
