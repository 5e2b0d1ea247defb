// Headless Chromium for the WebRTC tests and benchmarks: a fresh profile, the flags WebRTC on
// loopback needs, and one page of a real http://127.0.0.1 origin (there the media permission that
// --use-fake-ui-for-media-stream grants applies, and Chromium gathers loopback candidates).
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { scaled } from './test_scale.mjs';

const ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
  '--use-fake-ui-for-media-stream'];

// Opens the page; `close` ends the browser (at most 5 s, scaled) and removes the profile.
export async function openLoopbackPage(title, { dir = os.tmpdir(), prefix = 'kv-chromium-' } = {}) {
  const udd = fs.mkdtempSync(path.join(dir, prefix));
  const ctx = await chromium.launchPersistentContext(udd, {
    executablePath: '/usr/bin/chromium', headless: true, args: ARGS, timeout: scaled(30000),
  });
  const close = async () => {
    await Promise.race([ctx.close().catch(() => {}), new Promise((r) => setTimeout(r, scaled(5000)))]);
    fs.rmSync(udd, { recursive: true, force: true, maxRetries: 3 });
  };
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(`<!doctype html><title>${title}</title>`);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const page = ctx.pages()[0] || await ctx.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`, { timeout: scaled(30000) });
  server.close();
  return { ctx, page, close };
}
