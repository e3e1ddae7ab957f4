// The page's player module (ui/src/lib/playback/channelStream.ts) for the
// shell tests, compiled with the front-end's own TypeScript (ui/node_modules,
// installed by the build), so that they check the code the window runs:
//   import { loadChannelStream } from "./channel_stream.mjs";  // the exports, in node
//   node channel_stream.mjs > probe.js                          // a plain script that defines
//                                                               // openChannelStream, for a probe
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.join(here, "..", "..", "ui");
const source = path.join(ui, "src", "lib", "playback", "channelStream.ts");

function compile(kind) {
  const ts = createRequire(path.join(ui, "package.json"))("typescript");
  const out = ts.transpileModule(fs.readFileSync(source, "utf8"), {
    compilerOptions: { target: ts.ScriptTarget.ES2022, module: ts.ModuleKind[kind] },
    fileName: source,
    reportDiagnostics: true,
  });
  if (out.diagnostics?.length) throw new Error(ts.formatDiagnostics(out.diagnostics, ts.createCompilerHost({})));
  return out.outputText;
}

export async function loadChannelStream() {
  return import("data:text/javascript;base64," + Buffer.from(compile("ESNext")).toString("base64"));
}

// A script for the window: the module's code in a closure, its open function left behind.
export function channelStreamScript() {
  return "const openChannelStream = (() => {\n  const exports = {};\n" + compile("CommonJS") +
    "\n  return exports.openChannelStream;\n})();\n";
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  process.stdout.write(channelStreamScript());
}
