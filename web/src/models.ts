// The model list of the chat picker, and the module of the model settings pop-over and the Add
// Model dialog, fetched when the user first opens one (or while the page is idle).
import { getJSON } from "./api";
import { isEmbeddingModel } from "./filter";
import { fetchOnce } from "./later";
import { groupModels, notePeers, type ModelGroup, type PeerNode } from "./modelnames";
import type { Answer } from "./routes";

export const modelDialogs = fetchOnce(() => import("./modeldialogs"));

export interface ModelList {
  groups: ModelGroup[];
  names: string[];
  selected: string;
  error: string;
}

export async function loadModels(): Promise<ModelList> {
  let data: Answer<"/api/models">;
  try {
    data = await getJSON<Answer<"/api/models">>("/api/models");
  } catch (e) {
    return { groups: [], names: [], selected: "", error: "model API unreachable" };
  }
  const names = (Array.isArray(data?.models) ? data.models : []).filter(
    (n): n is string => typeof n === "string" && !isEmbeddingModel(n),
  );
  // The peers' nodes are read field by field where they are named.
  const nodes = (Array.isArray(data?.nodes) ? data.nodes : []) as PeerNode[];
  notePeers(nodes);
  return { groups: groupModels(names, nodes), names, selected: typeof data?.selected_model === "string" ? data.selected_model : "", error: "" };
}
