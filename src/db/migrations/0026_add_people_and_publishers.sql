-- add people and publishers
CREATE TABLE IF NOT EXISTS people (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  birth_date DATETIME,
  thumbnail_path TEXT,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS people_aliases (
  person_id TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  alias TEXT NOT NULL,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (person_id, alias)
);

CREATE TABLE IF NOT EXISTS publishers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  thumbnail_path TEXT,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

ALTER TABLE faces ADD COLUMN person_id TEXT REFERENCES people(id) ON DELETE SET NULL;

ALTER TABLE videos ADD COLUMN publisher_id TEXT REFERENCES publishers(id) ON DELETE SET NULL;

ALTER TABLE videos ADD COLUMN phash TEXT;

CREATE INDEX IF NOT EXISTS idx_faces_person_id ON faces(person_id);

CREATE INDEX IF NOT EXISTS idx_videos_publisher_id ON videos(publisher_id);

CREATE INDEX IF NOT EXISTS idx_videos_phash ON videos(phash);

CREATE INDEX IF NOT EXISTS idx_people_aliases_person_id ON people_aliases(person_id);
