// A minimal page, embedded when the front-end build is not part of this build.
const bridge = window.__SORVALEN__;
const status = document.getElementById("status");
if (bridge.label !== "main") document.body.classList.add("floating");
bridge
  .invoke("mcp_status")
  .then((s) => { status.textContent = `MCP: ${s.url}`; })
  .catch((e) => { status.textContent = String(e); });
