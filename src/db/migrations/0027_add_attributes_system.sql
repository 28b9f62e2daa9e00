-- add attributes system
CREATE TABLE attributes (
  id TEXT PRIMARY KEY,
  key TEXT NOT NULL UNIQUE,
  value_type TEXT NOT NULL DEFAULT 'text',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

DROP TABLE attributes;

CREATE TABLE attributes (
  id TEXT PRIMARY KEY,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (key, value)
);

CREATE TABLE video_attributes (
  video_id TEXT REFERENCES videos(id) ON DELETE CASCADE,
  attribute_id TEXT REFERENCES attributes(id) ON DELETE CASCADE,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (video_id, attribute_id)
);
