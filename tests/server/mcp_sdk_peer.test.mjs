// The official MCP TypeScript SDK as a peer of the real `vt-anpr server run`: its streamable-HTTP
// client connects, lists the tools, reads the sample plate and ends its session.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const SOURCE = process.env.VT_SOURCE_DIR ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const BIN = process.env.VT_ANPR_BIN ?? "vt-anpr";

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const c = net.connect({ host: "127.0.0.1", port });
    c.setTimeout(500);
    c.on("connect", () => { c.destroy(); resolve(true); });
    c.on("error", () => resolve(false));
    c.on("timeout", () => { c.destroy(); resolve(false); });
  });
}

let home, server, port, output = "";

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), "vt-mcp-peer-"));
  port = await freePort();
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !/^(ANPR_|VANTORIA_ANPR_)/.test(k)));
  env.VANTORIA_ANPR_HOME = home;
  server = spawn(BIN, ["server", "run", "--host", "127.0.0.1", "--port", String(port)],
                 { cwd: SOURCE, env, stdio: ["ignore", "pipe", "pipe"] });
  server.stdout.on("data", (d) => { output += d; });
  server.stderr.on("data", (d) => { output += d; });
  const deadline = Date.now() + 90_000;
  while (!(await canConnect(port))) {
    assert.equal(server.exitCode, null, `server exited:\n${output}`);
    assert.ok(Date.now() < deadline, `server did not listen:\n${output}`);
    await new Promise((r) => setTimeout(r, 100));
  }
});

after(async () => {
  if (server && server.exitCode === null) {
    const exited = new Promise((r) => server.once("exit", r));
    server.kill("SIGTERM");
    const timer = setTimeout(() => server.kill("SIGKILL"), 10_000);
    await exited;
    clearTimeout(timer);
  }
  if (home) rmSync(home, { recursive: true, force: true });
});

test("the SDK client lists the five tools, reads the sample plate and ends its session", async () => {
  const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`));
  const client = new Client({ name: "vantoria-sdk-peer", version: "1.0.0" });
  await client.connect(transport);
  try {
    assert.equal(client.getServerVersion().name, "vantoria-anpr");
    assert.ok(transport.sessionId && /^[0-9a-f]{32}$/.test(transport.sessionId), transport.sessionId);

    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name),
                     ["detect_plate", "detect_plate_url", "list_regions", "server_status", "get_history"]);

    const image = readFileSync(path.join(SOURCE, "models", "sample.jpg")).toString("base64");
    const result = await client.callTool({ name: "detect_plate", arguments: { image_base64: image } });
    assert.equal(result.isError, false);
    const summary = JSON.parse(result.content[0].text);
    assert.equal(summary.plates[0].plate_text, "VT482KX");

    const failed = await client.callTool({ name: "Detect_Plate", arguments: {} });
    assert.equal(failed.isError, true);
    assert.deepEqual(JSON.parse(failed.content[0].text), { error: "Unknown tool: Detect_Plate" });
  } finally {
    const ended = transport.sessionId;
    await transport.terminateSession();
    await client.close();
    // The ended session is gone for the server too.
    const reply = await fetch(`http://127.0.0.1:${port}/mcp`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Accept: "application/json, text/event-stream",
                 "Mcp-Session-Id": ended },
      body: JSON.stringify({ jsonrpc: "2.0", id: 9, method: "ping" }),
    });
    assert.equal(reply.status, 404);
  }
});
