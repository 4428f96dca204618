"""A Google OAuth 2.0 token endpoint for the Vertex provider tests.

It answers POST /token as Google's endpoint does, for the two grants the
provider uses, and checks every request it gets:

  - the JWT bearer grant (service-account key files): the body must be
    exactly "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=<jwt>";
    the assertion is verified with PyJWT against the account's public key
    (RS256, header typ "JWT"), with "aud" equal to this endpoint's own URL
    (the key file's token_uri), "iss" the account's e-mail, "scope" the
    cloud-platform scope and "exp" exactly "iat" + 3600;
  - the refresh grant (application default credentials): the body must be
    exactly client_id, client_secret, refresh_token and
    grant_type=refresh_token, in that order, with the expected values.

A request that passes gets {"access_token", "expires_in", "token_type"}; one
that does not gets a 400 JSON error object, as Google answers, and its reason
is kept for GET /stats, which reports {"token_requests", "refused",
"reasons"}.

  vertex_token_mock.py --public-key FILE --client-email ADDRESS
                       [--client-id ID --client-secret S --refresh-token T]
                       [--access-token TOKEN] [--expires-in N | --no-expires-in]
                       [--always-refuse]

Prints "PORT <n>" on stdout once it listens on 127.0.0.1.
"""
import argparse
import json
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import jwt

SCOPE = "https://www.googleapis.com/auth/cloud-platform"
JWT_BEARER = "urn:ietf:params:oauth:grant-type:jwt-bearer"
FORM_TYPE = "application/x-www-form-urlencoded"


def quote(text):
    # The WHATWG form serialisation: only alphanumerics and "*-._" stay.
    return urllib.parse.quote_plus(text, safe="*").replace("~", "%7E")


class TokenState:
    def __init__(self, args):
        self.args = args
        with open(args.public_key, "rb") as f:
            self.public_key = f.read()
        self.lock = threading.Lock()
        self.token_requests = 0
        self.refused = 0
        self.reasons = []


def check_assertion(state, own_url, body):
    fields = urllib.parse.parse_qsl(body, keep_blank_values=True, strict_parsing=True)
    if [name for name, _ in fields] != ["grant_type", "assertion"]:
        return "form fields are not grant_type, assertion"
    assertion = fields[1][1]
    expected = "grant_type=" + quote(JWT_BEARER) + "&assertion=" + quote(assertion)
    if body != expected:
        return "form body is not encoded as expected"
    header = jwt.get_unverified_header(assertion)
    if header.get("alg") != "RS256" or header.get("typ") != "JWT":
        return "header is not RS256/JWT: %r" % (header,)
    try:
        claims = jwt.decode(
            assertion,
            state.public_key,
            algorithms=["RS256"],
            audience=own_url,
            issuer=state.args.client_email,
            options={"require": ["iss", "aud", "iat", "exp", "scope"]},
        )
    except jwt.PyJWTError as error:
        return "assertion refused: %s" % error
    if claims["scope"] != SCOPE:
        return "wrong scope"
    if claims["exp"] != claims["iat"] + 3600:
        return "exp is not iat + 3600"
    if list(claims) != ["iss", "scope", "aud", "iat", "exp"]:
        return "claims not in the order iss, scope, aud, iat, exp: %r" % (list(claims),)
    return None


def check_refresh(state, body):
    args = state.args
    if args.client_id is None:
        return "no refresh grant configured"
    expected = "&".join(
        "%s=%s" % (name, quote(value))
        for name, value in [
            ("client_id", args.client_id),
            ("client_secret", args.client_secret),
            ("refresh_token", args.refresh_token),
            ("grant_type", "refresh_token"),
        ]
    )
    if body != expected:
        return "refresh form is not client_id, client_secret, refresh_token, grant_type as expected"
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # keep credentials out of any output
        pass

    def answer(self, status, payload):
        data = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        state = self.server.state
        if self.path != "/stats":
            self.answer(404, {"error": "not_found"})
            return
        with state.lock:
            self.answer(
                200,
                {
                    "token_requests": state.token_requests,
                    "refused": state.refused,
                    "reasons": list(state.reasons),
                },
            )

    def do_POST(self):
        state = self.server.state
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        if self.path != "/token":
            self.answer(404, {"error": "not_found"})
            return
        own_url = "http://127.0.0.1:%d/token" % self.server.server_address[1]
        content_type = self.headers.get("Content-Type", "")
        if state.args.always_refuse:
            reason = "refusing every request"
        elif content_type != FORM_TYPE:
            reason = "content type %r" % content_type
        elif body.startswith("grant_type="):
            reason = check_assertion(state, own_url, body)
        else:
            reason = check_refresh(state, body)
        with state.lock:
            state.token_requests += 1
            if reason is not None:
                state.refused += 1
                state.reasons.append(reason)
        if reason is not None:
            self.answer(400, {"error": "invalid_grant", "error_description": reason})
            return
        payload = {"access_token": state.args.access_token, "token_type": "Bearer"}
        if not state.args.no_expires_in:
            payload["expires_in"] = state.args.expires_in
        self.answer(200, payload)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--public-key", required=True)
    parser.add_argument("--client-email", required=True)
    parser.add_argument("--client-id")
    parser.add_argument("--client-secret")
    parser.add_argument("--refresh-token")
    parser.add_argument("--access-token", default="ya29.mock-access-token")
    parser.add_argument("--expires-in", type=int, default=3599)
    parser.add_argument("--no-expires-in", action="store_true")
    parser.add_argument("--always-refuse", action="store_true")
    args = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.state = TokenState(args)
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
