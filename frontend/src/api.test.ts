import { afterEach, describe, expect, it, vi } from "vitest";
import {
  ApiError, UNREACHABLE_MESSAGE, api, errorFromReply, filenameFromDisposition, parseJsonReply, request, streamPost,
} from "./api";

function reply(status: number, body: string, contentType: string | null = "application/json"): Response {
  const headers = new Headers();
  if (contentType) headers.set("content-type", contentType);
  return new Response(status === 204 ? null : body, { status, headers });
}

function stubFetch(impl: (url: string, init: RequestInit) => Promise<Response>) {
  const fn = vi.fn(impl);
  vi.stubGlobal("fetch", fn);
  return fn;
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("errorFromReply", () => {
  it.each([
    ["a detail string", 404, '{"detail": "Matter not found"}', "Matter not found", []],
    ["an error string (export and PDF tools)", 400, '{"error": "No file given"}', "No file given", []],
    ["a one-item validation list", 422,
      '{"detail": [{"type": "string_too_short", "loc": ["body", "name"], "msg": "String should have at least 1 character", "input": ""}]}',
      "name: String should have at least 1 character", ["name: String should have at least 1 character"]],
    ["a validation list of two", 422,
      '{"detail": [{"loc": ["query", "sensitivity"], "msg": "Input should be a valid integer"}, {"loc": ["body", "items", 2, "text"], "msg": "Field required"}]}',
      "Some of the information sent was not accepted. (2 problems)",
      ["sensitivity: Input should be a valid integer", "items.2.text: Field required"]],
    ["a list entry without a location", 422, '{"detail": [{"msg": "Invalid JSON"}]}', "Invalid JSON", ["Invalid JSON"]],
    ["an HTML error page", 500, "<html><body>Internal Server Error</body></html>",
      "The server ran into an internal error. Your data was not changed by this request.", []],
    ["a plain-text 405", 405, "Method Not Allowed", "This function is not available in this version of the server.", []],
    ["a JSON 405", 405, '{"detail": "Method Not Allowed"}', "This function is not available in this version of the server.",
      []],
    ["an empty detail", 400, '{"detail": ""}', "The request was refused.", []],
    ["truncated JSON", 404, '{"detail": "Matt', "Not found.", []],
    ["an unlisted status", 418, "", "The request failed (status 418).", []],
  ])("reads %s", (_name, status, body, message, issues) => {
    const err = errorFromReply(status, body, body.startsWith("{") ? "application/json" : "text/html");
    expect(err).toBeInstanceOf(ApiError);
    expect(err.status).toBe(status);
    expect(err.message).toBe(message);
    expect(err.issues).toEqual(issues);
  });

  it("reads a JSON body even when the content type is missing", () => {
    expect(errorFromReply(400, '{"detail": "No settings to update"}', null).message).toBe("No settings to update");
  });
});

describe("parseJsonReply", () => {
  it("refuses an HTML page served for a route this server lacks", () => {
    // An unknown GET path falls through to the front end's index.html with status 200.
    expect(() => parseJsonReply(200, "<!doctype html><html></html>", "text/html; charset=utf-8"))
      .toThrowError(/not available/);
  });

  it("refuses a JSON type with a body that is not JSON", () => {
    expect(() => parseJsonReply(200, "{", "application/json")).toThrowError(ApiError);
  });
});

describe("request", () => {
  it("sends JSON and returns the parsed reply", async () => {
    const fetch = stubFetch(async () => reply(201, '{"matter_id": "m1", "name": "A"}'));
    await expect(api.createMatter("A")).resolves.toEqual({ matter_id: "m1", name: "A" });
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe("/api/cases");
    expect(init.method).toBe("POST");
    expect(JSON.parse(init.body as string)).toEqual({ name: "A" });
    expect((init.headers as Record<string, string>)["Content-Type"]).toBe("application/json");
  });

  it("escapes identifiers in paths", async () => {
    const fetch = stubFetch(async () => reply(200, "[]"));
    await api.listDocuments("../x?y");
    expect(fetch.mock.calls[0][0]).toBe("/api/cases/..%2Fx%3Fy/documents");
  });

  it("turns a refusal into an ApiError carrying the server's message", async () => {
    stubFetch(async () => reply(404, '{"detail": "Document not found"}'));
    const err = await api.getDocumentText("m", "d").catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect((err as ApiError).status).toBe(404);
    expect((err as ApiError).message).toBe("Document not found");
  });

  it("reports an unreachable server as status 0", async () => {
    stubFetch(async () => {
      throw new TypeError("Failed to fetch");
    });
    const err = await api.listMatters().catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect((err as ApiError).status).toBe(0);
    expect((err as ApiError).message).toBe(UNREACHABLE_MESSAGE);
  });

  it("passes an abort on unchanged so screens can ignore it", async () => {
    stubFetch(async () => {
      throw new DOMException("The operation was aborted.", "AbortError");
    });
    const err = await request("GET", "/api/cases").catch((e: unknown) => e);
    expect((err as Error).name).toBe("AbortError");
  });

  it("never puts the text it sent into an error message", async () => {
    const secret = "Jane Roe, SSN 123-45-6789";
    stubFetch(async () => reply(500, "Internal Server Error", "text/plain"));
    const err = (await api.encode("m", secret, [{ text: "Jane Roe", category: "PERSON" }])
      .catch((e: unknown) => e)) as ApiError;
    expect(err.message).not.toContain("Jane");
    expect(err.issues.join(" ")).not.toContain("Jane");
  });

  it("does not write anything to the console on failure", async () => {
    const spies = (["log", "info", "warn", "error", "debug"] as const).map((m) => vi.spyOn(console, m));
    stubFetch(async () => reply(422, '{"detail": [{"loc": ["body", "text"], "msg": "Field required", "input": "Jane Roe"}]}'));
    await api.decode("m", "Jane Roe").catch(() => undefined);
    for (const spy of spies) expect(spy).not.toHaveBeenCalled();
  });
});

function sseBody(text: string, chunkSize = 7): ReadableStream<Uint8Array> {
  const bytes = new TextEncoder().encode(text);
  return new ReadableStream({
    start(controller) {
      for (let i = 0; i < bytes.length; i += chunkSize) controller.enqueue(bytes.slice(i, i + chunkSize));
      controller.close();
    },
  });
}

describe("streamPost", () => {
  const detectStream = [
    { event: "stage_changed", ts: "t0", stage: "patterns", stage_label: "Finding patterns (SSNs, addresses, etc.)", stage_num: 1, stage_total: 3 },
    { event: "progress", ts: "t0", percent: 0, stage: "patterns", warnings: [] },
    { event: "progress", ts: "t1", percent: 100, stage: "complete", warnings: [] },
    { event: "complete", ts: "t1", doc_id: "d", detections: [], structured_detections: [], total_entities: 0,
      ambiguous_count: 0, high_confidence_count: 0, warnings: [] },
  ];
  const streamText = detectStream.map((e) => `data: ${JSON.stringify(e)}\n\n`).join("");

  it("delivers each event of a detection stream in order", async () => {
    const fetch = stubFetch(async () => new Response(sseBody(streamText), {
      status: 200, headers: { "content-type": "text/event-stream" },
    }));
    const events: unknown[] = [];
    const outcome = await api.detectStream("m 1", "d", 4, (e) => events.push(e));
    expect(outcome).toEqual({ kind: "stream" });
    expect(events).toEqual(detectStream);
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe("/api/cases/m%201/detect-stream?doc_id=d&sensitivity=4");
    expect(init.method).toBe("POST");
  });

  it("raises the refusal before any event is delivered", async () => {
    stubFetch(async () => reply(400, '{"detail": "doc_id query parameter is required"}'));
    const onEvent = vi.fn();
    const err = await streamPost("/api/cases/m/detect-stream", onEvent).catch((e: unknown) => e);
    expect((err as ApiError).message).toBe("doc_id query parameter is required");
    expect(onEvent).not.toHaveBeenCalled();
  });

  it("returns a plain JSON reply where the route answers without a stream", async () => {
    stubFetch(async () => reply(200, '{"document": {}, "char_count": 5, "page_count": 1}'));
    const outcome = await api.reprocess("m", "d", vi.fn());
    expect(outcome).toEqual({ kind: "json", body: { document: {}, char_count: 5, page_count: 1 } });
  });

  it("reports a malformed event as an ApiError", async () => {
    stubFetch(async () => new Response(sseBody("data: not json\n\n"), {
      status: 200, headers: { "content-type": "text/event-stream" },
    }));
    const err = await streamPost("/x", vi.fn()).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect((err as ApiError).message).toMatch(/could not be read/);
  });

  it("reports a connection lost mid-stream", async () => {
    let pulls = 0;
    const body = new ReadableStream<Uint8Array>({
      pull(controller) {
        if (pulls++ === 0) controller.enqueue(new TextEncoder().encode('data: {"event": "progress", "page": 1}\n\n'));
        else controller.error(new TypeError("network error"));
      },
    });
    stubFetch(async () => new Response(body, { status: 200, headers: { "content-type": "text/event-stream" } }));
    const events: unknown[] = [];
    const err = await streamPost("/x", (e) => events.push(e)).catch((e: unknown) => e);
    expect(events).toHaveLength(1);
    expect((err as ApiError).status).toBe(0);
    expect((err as ApiError).message).toMatch(/connection/);
  });
});

describe("filenameFromDisposition", () => {
  it.each([
    ["a quoted name", 'attachment; filename="Acme_v._Doe_redacted.pdf"', "Acme_v._Doe_redacted.pdf"],
    ["the RFC 5987 form", "attachment; filename*=utf-8''Zo%C3%AB_redacted.pdf", "Zoë_redacted.pdf"],
    ["a bare name", "attachment; filename=plain.pdf", "plain.pdf"],
    ["broken percent-encoding falls back", "attachment; filename*=utf-8''%E0%A4%A", "redacted.pdf"],
    ["no header", null, "redacted.pdf"],
  ])("reads %s", (_, header, expected) => {
    expect(filenameFromDisposition(header, "redacted.pdf")).toBe(expected);
  });
});

describe("redactedPdf", () => {
  it("posts the text and returns the file with the offered name", async () => {
    const fetchMock = stubFetch(async () => new Response(new Uint8Array([37, 80, 68, 70]), {
      status: 200,
      headers: { "content-type": "application/pdf", "content-disposition": 'attachment; filename="M_redacted.pdf"' },
    }));
    const { blob, filename } = await api.redactedPdf("m 1", "d", "[[PERSON:001]]");
    expect(filename).toBe("M_redacted.pdf");
    expect(await blob.text()).toBe("%PDF");
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe("/api/cases/m%201/documents/d/export-redacted-pdf");
    expect(JSON.parse(String(init.body))).toEqual({ text: "[[PERSON:001]]" });
  });

  it("turns a refusal into the server's message", async () => {
    stubFetch(async () => reply(500, '{"detail": "PDF generation failed: out of memory"}'));
    const err = await api.redactedPdf("m", "d", "x").catch((e: unknown) => e);
    expect((err as ApiError).message).toBe("PDF generation failed: out of memory");
  });
});

describe("runBatch", () => {
  it("sends the document identifiers as JSON and delivers the events in order", async () => {
    const fetchMock = stubFetch(async () => new Response(sseBody(
      'data: {"event": "batch.started", "ts": "t", "batch_id": "b", "total_documents": 1}\n\n'
      + 'data: {"event": "batch.completed", "ts": "t", "batch_id": "b", "total_documents": 1, '
      + '"completed_documents": 1, "failed_documents": 0}\n\n'),
    { status: 200, headers: { "content-type": "text/event-stream" } }));
    const names: string[] = [];
    await api.runBatch("m", ["d1"], (e) => names.push(e.event));
    expect(names).toEqual(["batch.started", "batch.completed"]);
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe("/api/cases/m/batch");
    expect(JSON.parse(String(init.body))).toEqual({ doc_ids: ["d1"] });
    expect((init.headers as Record<string, string>)["Content-Type"]).toBe("application/json");
  });
});
