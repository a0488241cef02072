// Shared setup of the browser tests: the real server binary with a private HOME on a
// free loopback port, Debian's Chromium driven by playwright-core, and small helpers
// to seed data through the HTTP API. Every test file starts its own server and browser
// in beforeAll and stops them in afterAll, so test files never share state.

import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { mkdtempSync, mkdirSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { afterAll, beforeAll } from "vitest";

const here = dirname(fileURLToPath(import.meta.url));

/** The server binary: ctest passes it in VELMORA_SERVER; by hand, the default build folder. */
export function serverBinary(): string {
  return process.env.VELMORA_SERVER ?? resolve(here, "../../build/velmora-server");
}

export const CHROMIUM = process.env.VELMORA_CHROMIUM ?? "/usr/bin/chromium";

async function freePort(): Promise<number> {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once("error", fail);
    s.listen(0, "127.0.0.1", () => {
      const address = s.address();
      const port = typeof address === "object" && address ? address.port : 0;
      s.close(() => ok(port));
    });
  });
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export interface Server {
  /** Base address, e.g. http://127.0.0.1:40123 */
  url: string;
  home: string;
  /** Calls the JSON API; throws with the status and body on a non-2xx reply. */
  api<T = any>(method: string, path: string, body?: unknown): Promise<T>;
  /** Uploads a file to a matter and returns the upload reply. */
  upload(matterId: string, name: string, bytes: Uint8Array): Promise<any>;
  /** POSTs JSON and returns the raw reply bytes (file downloads). */
  fetchBytes(path: string, body: unknown): Promise<Uint8Array>;
  stop(): Promise<void>;
}

/**
 * Starts the server with a fresh HOME. The port is found free just before the start;
 * should another process take it in between, the start is tried again on a new port.
 */
export async function startServer(env: Record<string, string> = {}): Promise<Server> {
  const home = mkdtempSync(join(tmpdir(), "velmora-e2e-"));
  let lastLog = "";
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    const log = openSync(join(home, `server-${attempt}.log`), "a");
    const child = spawn(serverBinary(), ["--port", String(port)], {
      env: { ...process.env, HOME: home, ...env },
      stdio: ["ignore", log, log],
    });
    const url = `http://127.0.0.1:${port}`;
    if (await waitForHealth(url, child)) return makeServer(url, home, child);
    child.kill("SIGKILL");
    lastLog = readFileSync(join(home, `server-${attempt}.log`), "utf8").slice(-2000);
  }
  rmSync(home, { recursive: true, force: true });
  throw new Error(`The server did not start. Its log ends with:\n${lastLog}`);
}

async function waitForHealth(url: string, child: ChildProcess): Promise<boolean> {
  const deadline = Date.now() + 60_000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null || child.signalCode !== null) return false;
    try {
      const r = await fetch(`${url}/api/health`);
      if (r.ok) return true;
    } catch {
      // not accepting connections yet
    }
    await sleep(100);
  }
  return false;
}

function makeServer(url: string, home: string, child: ChildProcess): Server {
  async function check(r: Response): Promise<Response> {
    if (!r.ok) throw new Error(`${r.status} from the server: ${(await r.text()).slice(0, 500)}`);
    return r;
  }
  return {
    url,
    home,
    async api(method, path, body) {
      const r = await check(await fetch(url + path, {
        method,
        headers: body === undefined ? {} : { "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      }));
      return r.json();
    },
    async upload(matterId, name, bytes) {
      const form = new FormData();
      form.append("file", new Blob([bytes as BlobPart]), name);
      const r = await check(await fetch(`${url}/api/cases/${matterId}/documents`, { method: "POST", body: form }));
      return r.json();
    },
    async fetchBytes(path, body) {
      const r = await check(await fetch(url + path, {
        method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
      }));
      return new Uint8Array(await r.arrayBuffer());
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
        await exited;
        clearTimeout(timer);
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
}

export interface Browser {
  context: BrowserContext;
  page: Page;
  /** Files the page downloaded land here. */
  downloads: string;
  close(): Promise<void>;
}

/**
 * Debian's Chromium, headless, with a fresh profile and no network use of its own. The
 * default window is 1280 by 800; E2E_WIDTH and E2E_HEIGHT set another, to look at every
 * screen in a smaller one.
 */
export async function openBrowser(
  viewport = { width: Number(process.env.E2E_WIDTH) || 1280, height: Number(process.env.E2E_HEIGHT) || 800 },
): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), "velmora-chromium-"));
  const downloads = join(profile, "downloads");
  mkdirSync(downloads);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport,
    acceptDownloads: true,
    downloadsPath: downloads,
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync",
    ],
  });
  const page = context.pages()[0] ?? await context.newPage();
  return {
    context,
    page,
    downloads,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * A server and a browser for the tests of one file: started before its first test,
 * stopped after its last. Read `server` and `browser` inside the tests.
 */
export function serverAndBrowser(): { readonly server: Server; readonly browser: Browser } {
  const env = {} as { server: Server; browser: Browser };
  beforeAll(async () => {
    env.server = await startServer();
    env.browser = await openBrowser();
  });
  afterAll(async () => {
    await env.browser?.close();
    await env.server?.stop();
  });
  return env;
}

/** A private folder for the files of one test file, made before its first test and removed after its last. */
export function workDirectory(prefix: string): { readonly path: string } {
  const env = { path: "" };
  beforeAll(() => {
    env.path = mkdtempSync(join(tmpdir(), prefix));
  });
  afterAll(() => {
    if (env.path) rmSync(env.path, { recursive: true, force: true });
  });
  return env;
}

/**
 * Saves a screenshot when E2E_SCREENSHOTS names a folder, for a person to look at.
 * Screenshots are never compared or committed.
 */
export async function screenshot(page: Page, name: string, options = { fullPage: true }): Promise<void> {
  const dir = process.env.E2E_SCREENSHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name}.png`), fullPage: options.fullPage });
}

/** A PDF with a text layer, one page per entry, made by the server's own text export. */
export async function textPdf(server: Server, pages: string[]): Promise<Uint8Array> {
  return server.fetchBytes("/api/export/pdf", { text: pages.join("\f"), filename: "fixture" });
}

/**
 * A scanned PDF (page images, no text layer): the text PDF rasterised with pdftoppm
 * and wrapped again with img2pdf, both from Debian's archive.
 */
export async function scannedPdf(server: Server, pages: string[]): Promise<Uint8Array> {
  const dir = mkdtempSync(join(tmpdir(), "velmora-scan-"));
  try {
    writeFileSync(join(dir, "text.pdf"), await textPdf(server, pages));
    run("pdftoppm", ["-r", "100", "-gray", "-png", join(dir, "text.pdf"), join(dir, "page")]);
    const images = pages.map((_, i) => join(dir, `page-${String(i + 1).padStart(String(pages.length).length, "0")}.png`));
    run("img2pdf", [...images, "-o", join(dir, "scan.pdf")]);
    return new Uint8Array(readFileSync(join(dir, "scan.pdf")));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

function run(command: string, args: string[]): void {
  const r = spawnSync(command, args, { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`${command} failed: ${r.stderr || r.error?.message}`);
}

/** Text of a file a test wrote with python3 (independent readers of DOCX and PDF). */
export function python(script: string, ...args: string[]): string {
  const r = spawnSync("/usr/bin/python3", ["-c", script, ...args], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`python3 failed: ${r.stderr}`);
  return r.stdout;
}

export function pdfText(path: string): string {
  const r = spawnSync("pdftotext", ["-layout", path, "-"], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`pdftotext failed: ${r.stderr}`);
  return r.stdout;
}

export function docxText(path: string): string {
  return python("import docx,sys\nd=docx.Document(sys.argv[1])\nprint('\\n'.join(p.text for p in d.paragraphs))",
    path);
}
