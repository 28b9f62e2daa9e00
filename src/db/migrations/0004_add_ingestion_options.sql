-- add ingestion options
ALTER TABLE videos ADD COLUMN ingestion_options TEXT;
