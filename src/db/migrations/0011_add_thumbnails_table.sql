-- add thumbnails table
CREATE TABLE IF NOT EXISTS thumbnails (
  id TEXT PRIMARY KEY,
  data BLOB NOT NULL,
  media_type TEXT NOT NULL DEFAULT 'image/jpeg',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
