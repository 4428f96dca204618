"""The AWS credentials botocore's default chain finds, for the Bedrock tests.

Prints one JSON object: {"access_key", "secret_key", "token"} for the keys
found, {"none": true} when the chain finds nothing, {"error": the botocore
exception's name} when it fails. The optional argument is a profile chosen
by name (as a configured profile is), which skips the environment's keys.
Run with /usr/bin/python3 under the environment to compare (HOME, AWS_*);
set AWS_EC2_METADATA_DISABLED=true so that the chain stays off the network.
"""

import json
import sys

import botocore.session


def main():
    profile = sys.argv[1] if len(sys.argv) > 1 else None
    session = botocore.session.Session(profile=profile)
    try:
        credentials = session.get_credentials()
    except Exception as error:  # the chain's failures are what is compared
        print(json.dumps({"error": type(error).__name__}))
        return
    if credentials is None:
        print(json.dumps({"none": True}))
        return
    frozen = credentials.get_frozen_credentials()
    print(json.dumps({"access_key": frozen.access_key, "secret_key": frozen.secret_key,
                      "token": frozen.token}))


if __name__ == "__main__":
    main()
