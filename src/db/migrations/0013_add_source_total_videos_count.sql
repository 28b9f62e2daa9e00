-- add source total videos count
ALTER TABLE sources ADD COLUMN total_videos_count INTEGER;
