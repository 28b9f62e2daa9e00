-- add video codec details
ALTER TABLE videos ADD COLUMN codec_name TEXT;

ALTER TABLE videos ADD COLUMN pixel_format TEXT;

ALTER TABLE videos ADD COLUMN bit_rate INTEGER;
