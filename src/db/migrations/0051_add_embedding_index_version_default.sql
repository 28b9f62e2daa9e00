-- add embedding index version default
INSERT OR IGNORE INTO app_settings (key, value, created_at)
VALUES ('embedding_index_version', '1', unixepoch());
