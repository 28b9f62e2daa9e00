-- add graph overlay
-- No foreign keys: a video's graph is removed by the videos delete trigger (version 85).
CREATE TABLE IF NOT EXISTS graph_nodes (
    id TEXT PRIMARY KEY,
    video_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    source_table TEXT NOT NULL,
    source_id TEXT NOT NULL,
    start_time REAL,
    end_time REAL,
    label TEXT,
    text_content TEXT,
    payload_json TEXT,
    confidence REAL,
    version INTEGER NOT NULL DEFAULT 1,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_graph_nodes_video_kind ON graph_nodes(video_id, kind);
CREATE INDEX IF NOT EXISTS idx_graph_nodes_video_time ON graph_nodes(video_id, start_time, end_time);
CREATE UNIQUE INDEX IF NOT EXISTS idx_graph_nodes_video_kind_source ON graph_nodes(video_id, kind, source_table, source_id);
CREATE TABLE IF NOT EXISTS graph_edges (
    id TEXT PRIMARY KEY,
    video_id TEXT NOT NULL,
    src_node_id TEXT NOT NULL,
    dst_node_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    weight REAL NOT NULL DEFAULT 1.0,
    confidence REAL,
    provenance_json TEXT,
    version INTEGER NOT NULL DEFAULT 1,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_graph_edges_video_kind ON graph_edges(video_id, kind);
CREATE INDEX IF NOT EXISTS idx_graph_edges_src ON graph_edges(src_node_id);
CREATE INDEX IF NOT EXISTS idx_graph_edges_dst ON graph_edges(dst_node_id);
CREATE TABLE IF NOT EXISTS graph_edge_evidence (
    edge_id TEXT NOT NULL,
    source_table TEXT NOT NULL,
    source_id TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (edge_id, source_table, source_id)
);
CREATE INDEX IF NOT EXISTS idx_graph_edge_evidence_source ON graph_edge_evidence(source_table, source_id);
CREATE TABLE IF NOT EXISTS graph_build_state (
    video_id TEXT PRIMARY KEY,
    graph_version INTEGER NOT NULL DEFAULT 1,
    source_signature TEXT NOT NULL DEFAULT '',
    dirty INTEGER NOT NULL DEFAULT 1,
    last_rebuilt_at DATETIME,
    last_error TEXT,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
