// Reader for server-sent event streams that arrive as the body of a POST reply.
// EventSource only speaks GET, so the body is read with fetch and parsed here.

export interface SseMessage {
  /** The event's data lines joined by line feeds. */
  data: string;
  /** The `event:` field, when the server sent one. */
  event?: string;
}

/**
 * Incremental parser: feed it text in chunks of any size and it returns the
 * events completed by that chunk. A chunk may end in the middle of a line.
 */
export class SseParser {
  private buffer = "";
  private dataLines: string[] = [];
  private eventName: string | undefined;

  feed(chunk: string): SseMessage[] {
    this.buffer += chunk;
    const out: SseMessage[] = [];
    for (;;) {
      const cut = this.nextLineEnd();
      if (cut === null) break;
      const line = this.buffer.slice(0, cut.index);
      this.buffer = this.buffer.slice(cut.index + cut.length);
      this.takeLine(line, out);
    }
    return out;
  }

  /** Ends the stream: a last event not followed by a blank line still counts. */
  finish(): SseMessage[] {
    const out: SseMessage[] = [];
    const rest = this.buffer;
    this.buffer = "";
    // A CR held back in case an LF followed is a line end after all.
    if (rest.endsWith("\r")) this.takeLine(rest.slice(0, -1), out);
    else if (rest.length > 0) this.takeLine(rest, out);
    this.dispatch(out);
    return out;
  }

  private nextLineEnd(): { index: number; length: number } | null {
    const lf = this.buffer.indexOf("\n");
    const cr = this.buffer.indexOf("\r");
    if (cr !== -1 && (lf === -1 || cr < lf)) {
      // A CR at the very end may be the first half of a CR LF pair: wait for more.
      if (cr === this.buffer.length - 1) return null;
      return { index: cr, length: this.buffer[cr + 1] === "\n" ? 2 : 1 };
    }
    if (lf !== -1) return { index: lf, length: 1 };
    return null;
  }

  private takeLine(line: string, out: SseMessage[]): void {
    if (line === "") {
      this.dispatch(out);
      return;
    }
    if (line.startsWith(":")) return; // comment / keep-alive
    const colon = line.indexOf(":");
    const field = colon === -1 ? line : line.slice(0, colon);
    let value = colon === -1 ? "" : line.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "data") this.dataLines.push(value);
    else if (field === "event") this.eventName = value;
  }

  private dispatch(out: SseMessage[]): void {
    if (this.dataLines.length > 0) {
      const msg: SseMessage = { data: this.dataLines.join("\n") };
      if (this.eventName !== undefined) msg.event = this.eventName;
      out.push(msg);
    }
    this.dataLines = [];
    this.eventName = undefined;
  }
}

/** Raised when an event's data is not the JSON object the server promised. */
export class StreamFormatError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "StreamFormatError";
  }
}

/** Parses one event's data as a JSON object with an `event` member. */
export function parseEventData<T extends { event: string }>(data: string): T {
  let value: unknown;
  try {
    value = JSON.parse(data);
  } catch {
    // The data may be document text: never echo it in the message.
    throw new StreamFormatError("The server sent a progress event that could not be read.");
  }
  if (typeof value !== "object" || value === null || Array.isArray(value) ||
      typeof (value as { event?: unknown }).event !== "string") {
    throw new StreamFormatError("The server sent a progress event of an unknown form.");
  }
  return value as T;
}

/**
 * Reads a byte stream of server-sent events to its end and hands each event's
 * JSON object to `onEvent`. UTF-8 sequences split across chunks are joined.
 */
export async function readEventStream<T extends { event: string }>(
  body: ReadableStream<Uint8Array>,
  onEvent: (event: T) => void,
): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder("utf-8");
  const parser = new SseParser();
  const deliver = (messages: SseMessage[]) => {
    for (const m of messages) onEvent(parseEventData<T>(m.data));
  };
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      deliver(parser.feed(decoder.decode(value, { stream: true })));
    }
    deliver(parser.feed(decoder.decode()));
    deliver(parser.finish());
  } catch (err) {
    // Stop the server's work for a stream that will not be read any further.
    await reader.cancel().catch(() => undefined);
    throw err;
  } finally {
    reader.releaseLock();
  }
}
