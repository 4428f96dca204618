"""An independent JWT implementation (PyJWT) for the interoperability tests.

  jwt_interop.py sign <secret> <user_id> <username> <iat> <exp>   -> prints a token
  jwt_interop.py verify <secret> <token> <now>                      -> prints the claims as JSON

Exit status 0 on success, 1 when verification fails (the reason on stdout).
"""
import json
import sys
from unittest import mock

import jwt


def main(argv):
    command = argv[1]
    if command == "sign":
        secret, user_id, username, iat, exp = argv[2:7]
        claims = {
            "user_id": user_id,
            "username": username,
            "iat": int(iat),
            "exp": int(exp),
            "iss": "quroui",
            "aud": "quroui-webui",
        }
        sys.stdout.write(jwt.encode(claims, secret, algorithm="HS256"))
        return 0
    if command == "verify":
        secret, token, now = argv[2], argv[3], int(argv[4])
        # PyJWT reads the clock through time.time-based datetime; pin it.
        import datetime

        fixed = datetime.datetime.fromtimestamp(now, tz=datetime.timezone.utc)

        class FixedDatetime(datetime.datetime):
            @classmethod
            def now(cls, tz=None):
                return fixed

        try:
            with mock.patch("jwt.api_jwt.datetime", FixedDatetime):
                claims = jwt.decode(
                    token,
                    secret,
                    algorithms=["HS256"],
                    audience="quroui-webui",
                    issuer="quroui",
                    options={"require": ["exp", "iat", "iss", "aud"]},
                )
        except jwt.PyJWTError as e:
            sys.stdout.write("refused: " + type(e).__name__)
            return 1
        sys.stdout.write(json.dumps(claims, sort_keys=True))
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
