-- add source attributes
CREATE TABLE source_attributes (
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  attribute_id TEXT NOT NULL REFERENCES attributes(id) ON DELETE CASCADE,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (source_id, attribute_id)
);

CREATE INDEX idx_source_attributes_source_id ON source_attributes(source_id);
