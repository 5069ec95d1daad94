// Drives /mcp with the reference MCP client and prints what it saw as one
// JSON object; the C++ driver judges it. Inputs come from the environment:
// MCP_URL, MCP_READ_TOKEN, MCP_ACT_TOKEN.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import {
  StreamableHTTPClientTransport,
  StreamableHTTPError,
} from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const url = new URL(process.env.MCP_URL);

async function connect(token) {
  const headers = token ? { Authorization: `Bearer ${token}` } : {};
  const client = new Client({ name: "ostrel-e2e", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(url, { requestInit: { headers } });
  await client.connect(transport);
  return client;
}

// A tool call's outcome, or the JSON-RPC error it raised.
async function call(client, name, args) {
  try {
    const r = await client.callTool({ name, arguments: args });
    return { isError: r.isError === true, value: r.structuredContent, text: r.content?.[0]?.text };
  } catch (e) {
    return { rpcError: { code: e.code, message: e.message } };
  }
}

const report = {};
const act = await connect(process.env.MCP_ACT_TOKEN);
report.serverVersion = act.getServerVersion();
report.capabilities = act.getServerCapabilities();
report.instructions = act.getInstructions();
report.tools = (await act.listTools()).tools.map((t) => t.name);

try {
  await connect(null);
  report.anonymous = { connected: true };
} catch (e) {
  report.anonymous = {
    name: e.constructor.name,
    isStreamableHTTPError: e instanceof StreamableHTTPError,
    code: e.code,
  };
}

report.estate = await call(act, "get_estate", {});
report.estate_q = await call(act, "get_estate", { q: "b.ex" });
report.list_docs = await call(act, "list_docs", {});
report.read_doc = await call(act, "read_doc", { slug: " /concepts/certificate-files.md " });

const read = await connect(process.env.MCP_READ_TOKEN);
report.read_manage = await call(read, "manage_action", {
  fleet_id: "x",
  action: { action: "renew" },
});
report.act_renew = await call(act, "manage_action", { fleet_id: "x", action: { action: "renew" } });

report.enroll = await call(act, "enroll_vesko", {
  name: "web-1",
  cert_dirs: [],
  targets: ["Web.Example.com:0443", "web.example.com"],
});
report.enroll_no_targets = await call(act, "enroll_vesko", { name: "web-2", cert_dirs: [] });
report.enroll_no_name = await call(act, "enroll_vesko", { cert_dirs: [], targets: [] });

report.vesko_scan = await call(act, "vesko_action", {
  vesko: "sim-1.example.test",
  action: { action: "scan_now" },
});

// An endpoint's offered scan_now and probe_now, replayed verbatim, and the
// scan once more with one key the drawer never offered.
const target = report.estate.value?.rows?.find((r) => r.hostname === "a.example.com");
if (target) {
  report.endpoint = await call(act, "get_endpoint", { fleet_id: target.fleet_id });
  const offers = report.endpoint.value?.available_mutations ?? [];
  const offered = (verb) => offers.find((o) => o.kind === "mutate" && o.action?.action === verb);
  const replay = (action) => call(act, "manage_action", { fleet_id: target.fleet_id, action });
  const scan = offered("scan_now");
  const probe = offered("probe_now");
  report.offered = { fleet_id: target.fleet_id, scan: scan?.action, probe: probe?.action };
  if (scan) {
    report.replay_scan = await replay(scan.action);
    report.replay_extra = await replay({ ...scan.action, force: true });
  }
  if (probe) report.replay_probe = await replay(probe.action);
}

await act.close();
await read.close();
process.stdout.write(JSON.stringify(report));
