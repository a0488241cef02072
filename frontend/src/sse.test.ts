import { describe, expect, it } from "vitest";
import { SseParser, StreamFormatError, parseEventData, readEventStream } from "./sse";

const STREAM =
  'data: {"event": "stage_changed", "stage": "patterns", "stage_num": 1}\n\n' +
  'data: {"event": "progress", "percent": 0, "warnings": []}\n\n' +
  'data: {"event": "complete", "doc_id": "d\\u00e9", "warnings": ["x"]}\n\n';

function feedInPieces(text: string, cuts: number[]): string[] {
  const parser = new SseParser();
  const out: string[] = [];
  let last = 0;
  for (const cut of [...cuts, text.length]) {
    out.push(...parser.feed(text.slice(last, cut)).map((m) => m.data));
    last = cut;
  }
  out.push(...parser.finish().map((m) => m.data));
  return out;
}

function bytesStream(chunks: Uint8Array[]): ReadableStream<Uint8Array> {
  return new ReadableStream({
    start(controller) {
      for (const c of chunks) controller.enqueue(c);
      controller.close();
    },
  });
}

describe("SseParser", () => {
  const whole = feedInPieces(STREAM, []);

  it("splits a stream into one message per blank-line-terminated event", () => {
    expect(whole).toHaveLength(3);
    expect(JSON.parse(whole[2])).toEqual({ event: "complete", doc_id: "dé", warnings: ["x"] });
  });

  it("gives the same events wherever the chunks are cut", () => {
    for (let cut = 1; cut < STREAM.length; cut++) {
      expect(feedInPieces(STREAM, [cut]), `cut at ${cut}`).toEqual(whole);
    }
    const everyChar = Array.from({ length: STREAM.length - 1 }, (_, i) => i + 1);
    expect(feedInPieces(STREAM, everyChar)).toEqual(whole);
  });

  it.each([
    ["CR LF line ends", "data: {\"event\": \"a\"}\r\n\r\ndata: {\"event\": \"b\"}\r\n\r\n", ['{"event": "a"}', '{"event": "b"}']],
    ["CR line ends", "data: 1\r\rdata: 2\r\r", ["1", "2"]],
    ["several data lines joined by LF", "data: a\ndata: b\n\n", ["a\nb"]],
    ["comments and unknown fields ignored", ": keep-alive\nid: 7\nretry: 10\ndata: x\n\n", ["x"]],
    ["no space after the colon", "data:x\n\n", ["x"]],
    ["only the first space is removed", "data:  x\n\n", [" x"]],
    ["blank lines without data give no event", "\n\n\n", []],
    ["last event without a closing blank line", "data: a\n\ndata: b", ["a", "b"]],
  ])("handles %s", (_name, text, expected) => {
    expect(feedInPieces(text, [])).toEqual(expected);
    // A CR LF pair cut in two must not count as two line ends.
    const crlf = text.indexOf("\r\n");
    if (crlf !== -1) expect(feedInPieces(text, [crlf + 1])).toEqual(expected);
  });

  it("keeps the event field", () => {
    const parser = new SseParser();
    expect(parser.feed("event: done\ndata: 1\n\ndata: 2\n\n")).toEqual([{ event: "done", data: "1" }, { data: "2" }]);
  });
});

describe("parseEventData", () => {
  it("accepts a JSON object with an event name", () => {
    expect(parseEventData('{"event": "progress", "percent": 33}')).toEqual({ event: "progress", percent: 33 });
  });

  it.each([
    ["not JSON", "Jane Roe, 123-45-6789"],
    ["an array", "[1, 2]"],
    ["an object without event", '{"percent": 1}'],
    ["null", "null"],
  ])("refuses %s without quoting the data", (_name, data) => {
    let caught: unknown;
    try {
      parseEventData(data);
    } catch (err) {
      caught = err;
    }
    expect(caught).toBeInstanceOf(StreamFormatError);
    expect((caught as Error).message).not.toContain(data);
  });
});

describe("readEventStream", () => {
  it("decodes UTF-8 sequences split across chunks", async () => {
    const bytes = new TextEncoder().encode('data: {"event": "complete", "name": "Zoë Ångström 名前"}\n\n');
    const chunks: Uint8Array[] = [];
    for (let i = 0; i < bytes.length; i += 3) chunks.push(bytes.slice(i, i + 3));
    const events: unknown[] = [];
    await readEventStream(bytesStream(chunks), (e) => events.push(e));
    expect(events).toEqual([{ event: "complete", name: "Zoë Ångström 名前" }]);
  });

  it("delivers events in order and the last one without a trailing blank line", async () => {
    const text = 'data: {"event": "a"}\n\ndata: {"event": "b"}';
    const events: string[] = [];
    await readEventStream(bytesStream([new TextEncoder().encode(text)]), (e) => events.push(e.event));
    expect(events).toEqual(["a", "b"]);
  });

  it("stops reading and cancels the stream on a malformed event", async () => {
    let cancelled = false;
    const body = new ReadableStream<Uint8Array>({
      start(controller) {
        controller.enqueue(new TextEncoder().encode('data: {"event": "a"}\n\ndata: oops\n\n'));
      },
      cancel() {
        cancelled = true;
      },
    });
    const events: string[] = [];
    await expect(readEventStream(body, (e) => events.push(e.event))).rejects.toBeInstanceOf(StreamFormatError);
    expect(events).toEqual(["a"]);
    expect(cancelled).toBe(true);
  });
});
