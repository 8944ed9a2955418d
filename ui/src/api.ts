// The desk server's JSON API. Every request names the interface language, so the server's own messages
// (errors, change descriptions) come back in the language the user reads.
import { lang } from './i18n';

export interface Answer<T = any> {
  status: number;
  body: T | null;
  headers: Headers;
  // The answer's bytes as they came, for a caller that compares documents exactly.
  text: string;
}

export async function request<T = any>(method: string, path: string, init: { body?: BodyInit; headers?: Record<string, string>; keepalive?: boolean } = {}): Promise<Answer<T>> {
  const response = await fetch(path, {
    method,
    headers: { 'X-Lang': lang.value, ...(init.headers ?? {}) },
    body: init.body,
    cache: 'no-store',
    // A save sent while the page closes must outlive it.
    keepalive: init.keepalive ?? false,
  });
  let body: T | null = null;
  const text = await response.text();
  if (text) {
    try {
      body = JSON.parse(text) as T;
    } catch {
      body = null;
    }
  }
  return { status: response.status, body, headers: response.headers, text };
}

export const get = <T = any>(path: string) => request<T>('GET', path);
export const post = <T = any>(path: string) => request<T>('POST', path);
