"""A Bedrock runtime stand-in for the provider tests: HTTPS with a throwaway
CA, every request's SigV4 signature recomputed with botocore and refused
when it differs, answers in the AWS event-stream encoding.

    /usr/bin/python3 bedrock_mock.py --dir DIR --access-key AK --secret-key SK
        [--token TOKEN] --region REGION

Makes DIR/ca.pem (the CA the client must trust) and a server certificate
for 127.0.0.1 and localhost with `openssl`, then prints "PORT <n>" once it
listens on 127.0.0.1. Each request is appended to DIR/requests.jsonl as
{"path", "headers" (lower-case names), "body", "signature_ok", "fault"}.

The answer is chosen by the model id (the decoded path segment after
/model/) from DIR/scenarios.json, an object of model id -> scenario:
  {"status": 200, "events": [...], "chunk": 7}
      each event an Anthropic streaming event object sent as one frame
      ({"bytes": base64}), or {"exception": "text"} for an exception frame;
      the frames (real CRCs, checked with botocore's own decoder first) go
      out in pieces of `chunk` bytes;
      "abort_after": n  sends n bytes of the frames, then drops the
      connection without ending the body;
      "silent": true    sends the head, then nothing;
  {"status": 403 | 404 | 429 | ..., "body": "text"}
A model id with no scenario gets 404 ResourceNotFoundException.

The control plane ("bedrock", GET) answers from DIR/control.json, read anew
for every request:
  {"inference_profiles": ["us.anthropic.claude-...", ...], "next_token": "t",
   "foundation_models": {model id: {} | {"silent": true}
                                   | {"status": 403, "body": "text", "error_type": "..."}}}
  GET /inference-profiles: the summaries of those ids (with "nextToken"
      when given: a client that reads only the first page never asks for it);
  GET /foundation-models/{id} (the decoded segment): 200 and the model's
      details for {}, nothing at all after the request for "silent", the
      status, body and x-amzn-ErrorType header given; an id not listed gets
      404 ResourceNotFoundException.
Any other GET path gets 404 UnknownOperationException. A request whose
signature botocore does not reproduce gets 403 InvalidSignatureException,
as the runtime's does.
"""

import argparse
import base64
import binascii
import hashlib
import http.server
import json
import os
import socketserver
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse

from botocore.eventstream import EventStreamBuffer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bedrock_sigv4_reference import botocore_authorization  # noqa: E402

SIGNATURE_MISMATCH = ("The request signature we calculated does not match the signature you "
                      "provided. Check your AWS Secret Access Key and signing method.")


def make_certificates(directory):
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    ca_key = os.path.join(directory, "ca.key")
    ca_pem = os.path.join(directory, "ca.pem")
    key = os.path.join(directory, "server.key")
    csr = os.path.join(directory, "server.csr")
    pem = os.path.join(directory, "server.pem")
    ext = os.path.join(directory, "server.ext")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_pem,
            "-days", "2", "-subj", "/CN=bedrock mock test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
            "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as out:
        out.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                  "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
            "-out", pem, "-days", "2", "-extfile", ext)
    return pem, key


def frame(headers, payload):
    """One event-stream message with its prelude and message CRCs."""
    encoded = b""
    for name, value in headers:
        name_bytes = name.encode()
        value_bytes = value.encode()
        encoded += struct.pack(">B", len(name_bytes)) + name_bytes
        encoded += struct.pack(">BH", 7, len(value_bytes)) + value_bytes
    total = 16 + len(encoded) + len(payload)
    prelude = struct.pack(">II", total, len(encoded))
    prelude += struct.pack(">I", binascii.crc32(prelude) & 0xFFFFFFFF)
    message = prelude + encoded + payload
    return message + struct.pack(">I", binascii.crc32(message) & 0xFFFFFFFF)


def encode_events(events):
    frames = []
    expected_payloads = []
    for event in events:
        if "exception" in event:
            payload = json.dumps({"message": event["exception"]}).encode()
            headers = [(":exception-type", "throttlingException"),
                       (":content-type", "application/json"), (":message-type", "exception")]
        else:
            data = base64.b64encode(json.dumps(event).encode()).decode()
            payload = json.dumps({"bytes": data, "p": "abcdefgh"}).encode()
            headers = [(":event-type", "chunk"), (":content-type", "application/json"),
                       (":message-type", "event")]
        frames.append(frame(headers, payload))
        expected_payloads.append(payload)
    stream = b"".join(frames)
    # The frames must be what AWS's own decoder reads.
    decoder = EventStreamBuffer()
    decoder.add_data(stream)
    decoded = [message.payload for message in decoder]
    if decoded != expected_payloads:
        raise RuntimeError("botocore does not read the frames back")
    return stream


class Mock:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.records = os.path.join(args.dir, "requests.jsonl")

    def settings(self, name):
        """DIR/name as JSON, {} when it is not there."""
        path = os.path.join(self.args.dir, name)
        if not os.path.exists(path):
            return {}
        with open(path) as source:
            return json.load(source)

    def scenarios(self):
        return self.settings("scenarios.json")

    def control(self):
        return self.settings("control.json")

    def record(self, entry):
        with self.lock:
            with open(self.records, "a") as out:
                out.write(json.dumps(entry) + "\n")

    def check_signature(self, handler, body):
        """Empty when the request is signed as botocore signs it; else why not."""
        authorization = handler.headers.get("Authorization", "")
        prefix = "AWS4-HMAC-SHA256 "
        if not authorization.startswith(prefix):
            return "no SigV4 authorization"
        fields = {}
        for part in authorization[len(prefix):].split(","):
            name, _, value = part.strip().partition("=")
            fields[name] = value
        credential = fields.get("Credential", "").split("/")
        if len(credential) != 5 or credential[0] != self.args.access_key:
            return "unknown access key"
        if credential[2:] != [self.args.region, "bedrock", "aws4_request"]:
            return "wrong credential scope"
        signed = fields.get("SignedHeaders", "").split(";")
        for required in ("host", "x-amz-date", "x-amz-content-sha256"):
            if required not in signed:
                return f"{required} not signed"
        if self.args.token is not None:
            if "x-amz-security-token" not in signed:
                return "session token not signed"
            if handler.headers.get("x-amz-security-token") != self.args.token:
                return "wrong session token"
        if handler.headers.get("x-amz-content-sha256") != hashlib.sha256(body).hexdigest():
            return "payload hash does not match the body"
        headers = []
        for name in signed:
            values = handler.headers.get_all(name) or []
            headers.extend((name, value) for value in values)
        url = "https://" + handler.headers.get("Host", "") + handler.path
        expected = botocore_authorization(
            handler.command, url, headers, body, self.args.access_key, self.args.secret_key,
            self.args.token, self.args.region, "bedrock", handler.headers.get("x-amz-date", ""))
        if expected != authorization:
            return "signature mismatch"
        return ""


def make_handler(mock):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, body, extra=()):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            for name, value in extra:
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(data)

        def read_checked(self):
            """The body, once the request is recorded; None when its signature was refused."""
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            fault = mock.check_signature(self, body)
            mock.record({"method": self.command, "path": self.path,
                         "headers": {k.lower(): v for k, v in self.headers.items()},
                         "body": body.decode("utf-8", "replace"), "signature_ok": not fault,
                         "fault": fault})
            if fault:
                self.answer(403, json.dumps({"message": SIGNATURE_MISMATCH}),
                            [("x-amzn-ErrorType", "InvalidSignatureException")])
                return None
            return body

        def do_GET(self):
            if self.read_checked() is None:
                return
            control = mock.control()
            if self.path == "/inference-profiles":
                summaries = [{
                    "inferenceProfileName": profile_id,
                    "inferenceProfileArn": "arn:aws:bedrock:" + mock.args.region
                                           + ":123456789012:inference-profile/" + profile_id,
                    "inferenceProfileId": profile_id,
                    "status": "ACTIVE",
                    "type": "SYSTEM_DEFINED",
                    "models": [],
                } for profile_id in control.get("inference_profiles", [])]
                answer = {"inferenceProfileSummaries": summaries}
                if control.get("next_token"):
                    answer["nextToken"] = control["next_token"]
                self.answer(200, json.dumps(answer))
                return
            parts = self.path.split("/")
            if len(parts) != 3 or parts[1] != "foundation-models":
                self.answer(404, json.dumps({"message": "unknown path"}),
                            [("x-amzn-ErrorType", "UnknownOperationException")])
                return
            model = urllib.parse.unquote(parts[2])
            scenario = control.get("foundation_models", {}).get(model)
            if scenario is None:
                self.answer(404, json.dumps({"message": "The model " + model + " does not exist."}),
                            [("x-amzn-ErrorType", "ResourceNotFoundException")])
                return
            if scenario.get("silent"):
                time.sleep(30)
                self.close_connection = True
                return
            status = scenario.get("status", 200)
            if status != 200:
                extra = []
                if "error_type" in scenario:
                    extra.append(("x-amzn-ErrorType", scenario["error_type"]))
                self.answer(status, scenario.get("body", ""), extra)
                return
            self.answer(200, json.dumps({"modelDetails": {
                "modelArn": "arn:aws:bedrock:" + mock.args.region + "::foundation-model/" + model,
                "modelId": model,
                "modelName": model,
                "providerName": "Anthropic",
                "inputModalities": ["TEXT", "IMAGE"],
                "outputModalities": ["TEXT"],
                "responseStreamingSupported": True,
                "modelLifecycle": {"status": "ACTIVE"},
            }}))

        def do_POST(self):
            body = self.read_checked()
            if body is None:
                return
            parts = self.path.split("/")
            if len(parts) != 4 or parts[1] != "model" or parts[3] != "invoke-with-response-stream":
                self.answer(404, json.dumps({"message": "unknown path"}))
                return
            model = urllib.parse.unquote(parts[2])
            scenario = mock.scenarios().get(model)
            if scenario is None:
                self.answer(404, json.dumps({
                    "__type": "ResourceNotFoundException",
                    "message": "Could not resolve the foundation model from the provided model "
                               "identifier."}))
                return
            status = scenario.get("status", 200)
            if status != 200:
                self.answer(status, scenario.get("body", ""))
                return
            self.stream(scenario)

        def stream(self, scenario):
            data = encode_events(scenario.get("events", []))
            self.send_response(200)
            self.send_header("Content-Type", "application/vnd.amazon.eventstream")
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("x-amzn-RequestId", "mock-request")
            self.end_headers()
            self.wfile.flush()
            if scenario.get("silent"):
                time.sleep(30)
                return
            abort_after = scenario.get("abort_after")
            if abort_after is not None:
                data = data[:abort_after]
            step = max(1, scenario.get("chunk", len(data) or 1))
            for at in range(0, len(data), step):
                piece = data[at:at + step]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.flush()
                time.sleep(0.002)
            if abort_after is not None:
                self.close_connection = True
                self.connection.shutdown(2)
                return
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def exit_with_parent():
    """Ends the mock when the test that started it is gone, even one that
    aborted before it could stop the mock."""
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def main():
    exit_with_parent()
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--access-key", required=True)
    parser.add_argument("--secret-key", required=True)
    parser.add_argument("--token")
    parser.add_argument("--region", required=True)
    args = parser.parse_args()

    cert, key = make_certificates(args.dir)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = Server(("127.0.0.1", 0), make_handler(Mock(args)))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
