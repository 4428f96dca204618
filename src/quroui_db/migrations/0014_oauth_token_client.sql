-- The OAuth client a token was issued to (its id, secret, endpoints and the
-- resource), kept with the token so that the same client is used again and
-- the token can be refreshed. Stored in the stored-secret form, as the
-- tokens are; NULL for tokens of earlier releases.

ALTER TABLE oauth_tokens ADD COLUMN client TEXT;
