-- add source id to videos
ALTER TABLE videos ADD COLUMN source_id TEXT REFERENCES sources(id) ON DELETE CASCADE;

CREATE INDEX idx_videos_source_id ON videos(source_id);

-- A video belongs to the source with the longest root path that prefixes its file path.
UPDATE videos
SET source_id = (
  SELECT s.id FROM sources AS s
  WHERE videos.file_path LIKE s.path || '%'
  ORDER BY length(s.path) DESC, s.id ASC
  LIMIT 1
)
WHERE source_id IS NULL;
