#!/usr/bin/env python3
"""A stand-in for the models behind Claude Code and Codex, answering from a script: Anthropic's Messages
API and OpenAI's Responses API, both streaming.

Claude Code talks to its model through ANTHROPIC_BASE_URL; Codex through the base address of a model
provider in its config.toml. Pointed here, the real command-line tools run end to end with scripted
turns, so the desk's chat can be tested without a network or an account.

    claude_standin.py --port 0 --script turns.json [--log requests.jsonl] [--port-file FILE]

The script (re-read on every request, so a test may rewrite it) is
    {"rules": [{"match": "text in the prompt", "steps": [STEP, ...]}, ...]}
The first rule whose "match" occurs in the latest user message that has text (the prompt) answers. The
request's step is the number of assistant messages after that prompt: step 0 answers the prompt, step 1
answers after the first tool result, and so on; past the last step the reply is "Done.". A STEP is
    {"text": "..."}                                   a reply that ends the turn
    {"tool": "mcp__montra__x", "input": {...}, "text": "optional words before it"}
    {"error": {"status": 500, "type": "api_error", "message": "..."}}
and any step may carry "delay": seconds to wait before answering (to stop a run midway). Every request
is logged as one JSON line: the prompt, the step, the tool results it carried.
"""
import argparse
import json
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ARGS = None
LOG_LOCK = threading.Lock()


def text_of(content):
    if isinstance(content, str):
        return content
    out = []
    for block in content or []:
        if isinstance(block, dict) and block.get("type") == "text":
            out.append(block.get("text", ""))
    return "\n".join(out)


def tool_results(message):
    content = message.get("content")
    if not isinstance(content, list):
        return []
    out = []
    for block in content:
        if isinstance(block, dict) and block.get("type") == "tool_result":
            out.append({"id": block.get("tool_use_id"), "is_error": bool(block.get("is_error")),
                        "text": text_of(block.get("content"))})
    return out


def find_prompt(messages):
    """The latest user message with text of its own, and how many assistant turns followed it."""
    for i in range(len(messages) - 1, -1, -1):
        m = messages[i]
        if m.get("role") == "user" and text_of(m.get("content")).strip() and not tool_results(m):
            after = sum(1 for x in messages[i + 1:] if x.get("role") == "assistant")
            return text_of(m.get("content")), after
    return "", 0


def load_rules():
    try:
        with open(ARGS.script, encoding="utf-8") as f:
            return json.load(f).get("rules", [])
    except (OSError, ValueError):
        return []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer_json(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.answer_json(404, {"type": "error", "error": {"type": "not_found_error", "message": self.path}})

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("content-length", "0")
        self.end_headers()

    def do_POST(self):
        length = int(self.headers.get("content-length") or 0)
        try:
            body = json.loads(self.rfile.read(length) or b"{}")
        except ValueError:
            return self.answer_json(400, {"type": "error", "error": {"type": "invalid_request_error",
                                                                     "message": "bad JSON"}})
        path = self.path.split("?")[0]
        if path.endswith("/responses"):
            return self.answer_responses(body)
        if path.endswith("/count_tokens"):
            return self.answer_json(200, {"input_tokens": 10})
        if not path.endswith("/v1/messages"):
            return self.answer_json(404, {"type": "error", "error": {"type": "not_found_error", "message": path}})
        messages = [m for m in body.get("messages", []) if isinstance(m, dict)]
        prompt, step_no = find_prompt(messages)
        step = self.pick(prompt, step_no, [t.get("name") for t in body.get("tools", []) if isinstance(t, dict)],
                         tool_results(messages[-1]) if messages else [])
        if "error" in step:
            err = step["error"]
            return self.answer_json(int(err.get("status", 500)), {
                "type": "error", "error": {"type": err.get("type", "api_error"), "message": err.get("message", "")}})
        self.stream(body, step)

    def pick(self, prompt, step_no, tools, results):
        rule = next((r for r in load_rules() if r.get("match", "") in prompt), None)
        steps = rule.get("steps", []) if rule else [{"text": "(no rule for this message)"}]
        step = steps[step_no] if step_no < len(steps) else {"text": "Done."}
        if ARGS.log:
            entry = {"prompt": prompt, "step": step_no, "tools": tools, "tool_results": results}
            with LOG_LOCK, open(ARGS.log, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry, ensure_ascii=False) + "\n")
        if step.get("delay"):
            time.sleep(float(step["delay"]))
        return step

    def answer_responses(self, body):
        """OpenAI's Responses API as Codex uses it: the input items, function calls and their outputs."""
        items = [i for i in body.get("input", []) if isinstance(i, dict)]
        prompt, after, results = "", 0, []
        for i in range(len(items) - 1, -1, -1):
            it = items[i]
            if it.get("type") == "message" and it.get("role") == "user":
                text = "\n".join(c.get("text", "") for c in it.get("content", []) if isinstance(c, dict))
                if text.strip() and not text.lstrip().startswith("<environment_context>"):
                    prompt = text
                    later = items[i + 1:]
                    after = sum(1 for x in later if x.get("type") == "function_call_output")
                    results = [{"id": x.get("call_id"), "text": str(x.get("output"))} for x in later
                               if x.get("type") == "function_call_output"]
                    break
        tools = [t.get("name") for t in body.get("tools", []) if isinstance(t, dict)]
        step = self.pick(prompt, after, tools, results[-1:])
        if "error" in step:
            err = step["error"]
            return self.answer_json(int(err.get("status", 500)), {"error": {"type": err.get("type", "api_error"),
                                                                             "message": err.get("message", "")}})
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("connection", "close")
        self.end_headers()
        rid = "resp_" + uuid.uuid4().hex[:20]

        def event(data):
            self.wfile.write(("event: %s\ndata: %s\n\n" % (data["type"], json.dumps(data, ensure_ascii=False))).encode())
            self.wfile.flush()

        event({"type": "response.created", "response": {"id": rid}})
        out = []
        if step.get("text"):
            out.append({"type": "message", "role": "assistant", "id": "msg_" + uuid.uuid4().hex[:16],
                        "content": [{"type": "output_text", "text": step["text"], "annotations": []}]})
        if step.get("tool"):
            call = {"type": "function_call", "id": "fc_" + uuid.uuid4().hex[:16], "call_id": "call_" +
                    uuid.uuid4().hex[:16], "name": step["tool"],
                    "arguments": json.dumps(step.get("input", {}), ensure_ascii=False)}
            # Codex offers an MCP server's tools as a namespace ("mcp__montra") of plain names; the script
            # names them as Claude Code does ("mcp__montra__project_overview").
            for space in (t.get("name") for t in body.get("tools", []) if isinstance(t, dict) and t.get("type") == "namespace"):
                if space and step["tool"].startswith(space + "__"):
                    call["namespace"] = space
                    call["name"] = step["tool"][len(space) + 2:]
            out.append(call)
        for n, item in enumerate(out):
            event({"type": "response.output_item.added", "output_index": n, "item": item})
            if item["type"] == "message":
                event({"type": "response.output_text.delta", "output_index": n, "item_id": item["id"],
                       "content_index": 0, "delta": item["content"][0]["text"]})
            event({"type": "response.output_item.done", "output_index": n, "item": item})
        event({"type": "response.completed", "response": {"id": rid, "output": out, "usage": {
            "input_tokens": 10, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 5,
            "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 15}}})
        self.close_connection = True

    def stream(self, body, step):
        blocks = []
        if step.get("text"):
            blocks.append({"type": "text", "text": step["text"]})
        if step.get("tool"):
            blocks.append({"type": "tool_use", "id": "toolu_" + uuid.uuid4().hex[:20], "name": step["tool"],
                           "input": step.get("input", {})})
        stop = "tool_use" if step.get("tool") else "end_turn"
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("cache-control", "no-cache")
        self.send_header("connection", "close")
        self.end_headers()

        def event(name, data):
            self.wfile.write(("event: %s\ndata: %s\n\n" % (name, json.dumps(data, ensure_ascii=False))).encode())
            self.wfile.flush()

        event("message_start", {"type": "message_start", "message": {
            "id": "msg_" + uuid.uuid4().hex[:20], "type": "message", "role": "assistant",
            "model": body.get("model", "stand-in"), "content": [], "stop_reason": None, "stop_sequence": None,
            "usage": {"input_tokens": 10, "output_tokens": 1}}})
        for i, block in enumerate(blocks):
            if block["type"] == "text":
                event("content_block_start", {"type": "content_block_start", "index": i,
                                              "content_block": {"type": "text", "text": ""}})
                event("content_block_delta", {"type": "content_block_delta", "index": i,
                                              "delta": {"type": "text_delta", "text": block["text"]}})
            else:
                event("content_block_start", {"type": "content_block_start", "index": i, "content_block": {
                    "type": "tool_use", "id": block["id"], "name": block["name"], "input": {}}})
                event("content_block_delta", {"type": "content_block_delta", "index": i, "delta": {
                    "type": "input_json_delta", "partial_json": json.dumps(block["input"], ensure_ascii=False)}})
            event("content_block_stop", {"type": "content_block_stop", "index": i})
        event("message_delta", {"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                                "usage": {"output_tokens": 5}})
        event("message_stop", {"type": "message_stop"})
        self.close_connection = True


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--script", required=True)
    p.add_argument("--log")
    p.add_argument("--port-file")
    ARGS = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", ARGS.port), Handler)
    server.daemon_threads = True
    port = server.server_address[1]
    if ARGS.port_file:
        with open(ARGS.port_file + ".tmp", "w") as f:
            f.write(str(port))
        import os
        os.replace(ARGS.port_file + ".tmp", ARGS.port_file)
    print(port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
