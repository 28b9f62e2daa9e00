-- add ingestion performance
ALTER TABLE videos ADD COLUMN ingestion_performance TEXT;
