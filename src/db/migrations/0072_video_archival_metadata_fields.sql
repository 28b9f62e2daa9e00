-- video archival metadata fields
ALTER TABLE videos ADD COLUMN source_text TEXT;
ALTER TABLE videos ADD COLUMN original_metadata_json TEXT;
