// The credential of the headless run, in Debian's chromium against the real
// program (build/velmora without a display, on a sim root of its own): the
// page works from the address the program prints, while a page of another
// local port that the same browser opens learns nothing of it, and the
// credential's old form (a cookie) opens nothing. The page keeps the token in
// memory only: a reload is refused, and says so (link.test.mjs).

import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, describe, it } from "node:test";
import { startBrowser, until } from "./harness.mjs";
import { TOKEN_HEADER, startProgram } from "./headless_program.mjs";

// The token in the printed address (the query held it in the credential's old
// form, which this test must catch too).
function tokenOf(address) {
  const url = new URL(address);
  return new URLSearchParams(url.hash.slice(1)).get("token") || url.searchParams.get("token");
}

// Another local program's web server: a page that looks for the credential,
// and a record of every request the browser sent it.
async function startOtherServer(programBase) {
  const received = [];
  const page = `<!doctype html><title>other</title><script>
    window.__seen = { cookie: document.cookie, stored: JSON.stringify(Object.assign({}, sessionStorage)) };
    fetch(${JSON.stringify(programBase + "/api/settings")}, { credentials: "include", mode: "no-cors" })
      .then(() => { window.__fetched = "sent"; }, () => { window.__fetched = "failed"; });
    fetch("/echo", { credentials: "include" }).then(() => { window.__echoed = true; });
  </script>`;
  const server = createServer((request, response) => {
    received.push({ url: request.url, headers: request.headers });
    response.setHeader("Content-Type", "text/html");
    response.end(page);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const base = `http://127.0.0.1:${server.address().port}`;
  // The browser keeps sockets open to it (one it opened ahead, with no request
  // yet, among them), which close() alone would wait for until their timeout.
  const close = () =>
    new Promise((r) => {
      server.close(r);
      server.closeAllConnections();
    });
  return { base, received, close };
}

describe("the headless run's credential", () => {
  let program;
  let browser;

  before(async () => {
    program = await startProgram();
    browser = await startBrowser();
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  it("gives no other local port the token, stores it nowhere, and a reload without it is refused", async () => {
    const token = tokenOf(program.url);
    assert.match(token, /^[0-9a-f]{48}$/);
    const base = new URL(program.url).origin;

    const page = await browser.context.newPage();
    const statusCodes = [];
    page.on("response", (response) => {
      if (new URL(response.url()).pathname === "/api/status") statusCodes.push(response.status());
    });
    await page.goto(program.url);
    await page.locator('[data-tab="conn"]').waitFor();
    await until(() => statusCodes.includes(200), 10000, "a status answer");
    const other = await startOtherServer(base);
    try {
      const foreign = await browser.context.newPage();
      await foreign.goto(other.base + "/");
      await until(() => foreign.evaluate(() => window.__echoed === true && window.__fetched !== undefined), 10000, "the other page's requests");
      const seen = await foreign.evaluate(() => window.__seen);
      assert.equal(seen.cookie, "");
      assert.doesNotMatch(seen.stored, new RegExp(token));
      for (const request of other.received) {
        assert.doesNotMatch(JSON.stringify(request), new RegExp(token), `request ${request.url} carried the token`);
      }
      assert.ok(other.received.length >= 2);
      await foreign.close();
    } finally {
      await other.close();
    }

    assert.equal(page.url(), base + "/", "the address bar keeps no token");
    assert.equal(await page.evaluate(() => sessionStorage.getItem("velmora.token")), null);
    statusCodes.length = 0;
    await page.reload();
    await page.locator('[data-testid="link-down"][data-state="refused"]').waitFor();
    assert.deepEqual([...new Set(statusCodes)], [403], `after the reload: ${statusCodes}`);
    assert.deepEqual((await browser.context.cookies()).map((c) => c.name), [], "the program sets no cookie");
    await page.close();
  });

  it("refuses the API without the header, with a stolen cookie of the old form, and answers with the header", async () => {
    const token = tokenOf(program.url);
    const ask = (path, headers) => fetch(new URL(program.url).origin + path, { headers }).then(async (r) => ({ status: r.status, body: await r.text() }));
    const refused = [
      ["no credential", "/api/settings", {}],
      ["the old cookie", "/api/settings", { Cookie: `velmora_token=${token}` }],
      ["the old query", `/api/settings?token=${token}`, {}],
    ];
    for (const [name, path, headers] of refused) {
      const reply = await ask(path, headers);
      assert.equal(reply.status, 403, name);
      assert.doesNotMatch(reply.body, /onboarding_done/, name);
    }
    const allowed = await ask("/api/settings", { [TOKEN_HEADER]: token });
    assert.equal(allowed.status, 200);
    assert.match(allowed.body, /"onboarding_done":true/);
  });
});
