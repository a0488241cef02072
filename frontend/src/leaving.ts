// Everything the front end itself hands out (a copy to the clipboard, a file it saves from a
// reply) is recorded in the matter's activity with its size and fingerprint, as the server
// records the exports it makes. The record is what a lawyer shows when asked what left.

import { matterPath, request } from "./api";
import type { AuditRecord } from "./types";
import { copyText, toast } from "./ui/feedback";
import { downloadBlob } from "./ui/files";

export type CopyKind = "encoded_text" | "decoded_text" | "document_text";
export type DownloadKind = CopyKind | "encoded_word" | "decoded_word" | "document_word" | "original_file"
  | "kept_encoded_text" | "kept_decoded_text";

// SHA-256 (FIPS 180-4), for the rare page without the browser's own digest (an address
// that is not a secure context).
const K = new Uint32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98,
  0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
  0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8,
  0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
  0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819,
  0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
  0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
  0xc67178f2,
]);

export function sha256Fallback(data: Uint8Array): string {
  const bitLength = data.length * 8;
  const padded = new Uint8Array(((data.length + 9 + 63) >> 6) << 6);
  padded.set(data);
  padded[data.length] = 0x80;
  const view = new DataView(padded.buffer);
  view.setUint32(padded.length - 8, Math.floor(bitLength / 2 ** 32));
  view.setUint32(padded.length - 4, bitLength >>> 0);
  const hash = new Uint32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab,
    0x5be0cd19]);
  const w = new Uint32Array(64);
  const rotr = (x: number, n: number) => (x >>> n) | (x << (32 - n));
  for (let off = 0; off < padded.length; off += 64) {
    for (let i = 0; i < 16; i++) w[i] = view.getUint32(off + i * 4);
    for (let i = 16; i < 64; i++) {
      const s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >>> 3);
      const s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >>> 10);
      w[i] = (w[i - 16] + s0 + w[i - 7] + s1) >>> 0;
    }
    let [a, b, c, d, e, f, g, hh] = hash;
    for (let i = 0; i < 64; i++) {
      const t1 = (hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i]) >>> 0;
      const t2 = ((rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) >>> 0;
      hh = g;
      g = f;
      f = e;
      e = (d + t1) >>> 0;
      d = c;
      c = b;
      b = a;
      a = (t1 + t2) >>> 0;
    }
    hash[0] += a; hash[1] += b; hash[2] += c; hash[3] += d;
    hash[4] += e; hash[5] += f; hash[6] += g; hash[7] += hh;
  }
  return Array.from(hash, (x) => x.toString(16).padStart(8, "0")).join("");
}

/** The SHA-256 of the bytes, in lower-case hexadecimal. */
export async function sha256Hex(data: Uint8Array): Promise<string> {
  if (globalThis.crypto?.subtle) {
    const digest = await globalThis.crypto.subtle.digest("SHA-256", data as BufferSource);
    return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
  }
  return sha256Fallback(data);
}

async function record(matterId: string, body: Record<string, unknown>, bytes: Uint8Array): Promise<AuditRecord> {
  return request<AuditRecord>("POST", `${matterPath(matterId)}/audit`,
    { ...body, size: bytes.length, sha256: await sha256Hex(bytes) });
}

/**
 * Copies text to the clipboard and records the copy. Says so when the copy could not be
 * made (nothing is recorded then) or was made but not recorded.
 */
export async function copyAndRecord(matterId: string, kind: CopyKind, docId: string | null, text: string):
    Promise<boolean> {
  if (!await copyText(text)) {
    toast("Copying is not available here; select the text and copy it by hand", "info");
    return false;
  }
  try {
    await record(matterId, { event: "text.copied", kind, ...(docId ? { doc_id: docId } : {}) },
      new TextEncoder().encode(text));
    toast("Copied to the clipboard and noted in the activity");
  } catch {
    toast("Copied to the clipboard, but the copy could not be noted in the activity", "error");
  }
  return true;
}

/**
 * Records a file the page is about to save, then saves it. A file whose record cannot be
 * written is not saved: the error says why.
 */
export async function saveAndRecord(matterId: string, kind: DownloadKind, docId: string | null, blob: Blob,
                                    filename: string): Promise<void> {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  await record(matterId, { event: "file.downloaded", kind, filename, ...(docId ? { doc_id: docId } : {}) }, bytes);
  downloadBlob(blob, filename);
}

/** Text saved as a UTF-8 file, recorded first. */
export function saveTextAndRecord(matterId: string, kind: DownloadKind, docId: string | null, text: string,
                                  filename: string): Promise<void> {
  return saveAndRecord(matterId, kind, docId, new Blob([text], { type: "text/plain;charset=utf-8" }), filename);
}
