-- base_url may be the complete request URL rather than a base to extend.

ALTER TABLE providers ADD COLUMN is_full_url INTEGER NOT NULL DEFAULT 0;
