-- add scene cast
-- scene_id has no foreign key: scenes kept only in a compressed list have cast too.
CREATE TABLE IF NOT EXISTS scene_cast (
    scene_id TEXT NOT NULL,
    person_id TEXT NOT NULL REFERENCES faces(id) ON DELETE CASCADE,
    source TEXT NOT NULL DEFAULT 'manual',
    confidence REAL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (scene_id, person_id)
);
CREATE INDEX IF NOT EXISTS idx_scene_cast_scene_id ON scene_cast(scene_id);
CREATE INDEX IF NOT EXISTS idx_scene_cast_person_id ON scene_cast(person_id);
