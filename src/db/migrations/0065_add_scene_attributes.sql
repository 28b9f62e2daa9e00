-- add scene attributes
-- scene_id has no foreign key: scenes kept only in a compressed list carry attributes too.
CREATE TABLE IF NOT EXISTS scene_attributes (
    scene_id TEXT NOT NULL,
    video_id TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
    attribute_id TEXT NOT NULL REFERENCES attributes(id) ON DELETE CASCADE,
    created_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    PRIMARY KEY (scene_id, attribute_id)
);
CREATE INDEX IF NOT EXISTS idx_scene_attributes_video_id ON scene_attributes(video_id);
CREATE INDEX IF NOT EXISTS idx_scene_attributes_scene_id ON scene_attributes(scene_id);
CREATE INDEX IF NOT EXISTS idx_scene_attributes_attribute_id ON scene_attributes(attribute_id);
