"""SigV4 as botocore computes it, for the Bedrock tests and mock.

As a program: reads one JSON object (its only argument)
  {"method", "url", "headers": [[name, value], ...], "body",
   "access_key", "secret_key", "token" (or null), "region", "service",
   "amz_date"}
where "headers" are the signed headers (the x-amz-* ones included, as sent)
and prints the Authorization value botocore computes for that request.
Run with /usr/bin/python3 (Debian's botocore).
"""

import hashlib
import json
import sys

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def botocore_authorization(method, url, headers, body, access_key, secret_key, token, region,
                           service, amz_date):
    """The Authorization header value for the request, signed at `amz_date`."""
    for name, value in headers:
        if name.lower() == "x-amz-content-sha256" and value != hashlib.sha256(body).hexdigest():
            return "BAD-PAYLOAD-HASH"
    request = AWSRequest(method=method, url=url, data=body)
    for name, value in headers:
        request.headers[name] = value
    request.context["timestamp"] = amz_date
    auth = SigV4Auth(Credentials(access_key, secret_key, token), service, region)
    canonical = auth.canonical_request(request)
    string_to_sign = auth.string_to_sign(request, canonical)
    signature = auth.signature(string_to_sign, request)
    scope = auth.scope(request)
    signed = auth.signed_headers(auth.headers_to_sign(request))
    return (f"AWS4-HMAC-SHA256 Credential={scope}, SignedHeaders={signed}, "
            f"Signature={signature}")


def main():
    signed = json.loads(sys.argv[1])
    print(botocore_authorization(signed["method"], signed["url"], signed["headers"],
                                 signed["body"].encode("utf-8"), signed["access_key"],
                                 signed["secret_key"], signed.get("token"), signed["region"],
                                 signed["service"], signed["amz_date"]))


if __name__ == "__main__":
    main()
