-- add video codec
ALTER TABLE videos ADD COLUMN codec TEXT;
