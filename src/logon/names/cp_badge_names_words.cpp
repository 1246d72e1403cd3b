// Word tables of the generated badge names. Every list keeps 16 entries: the
// same slots address the words of every language.
#include "logon/names/cp_badge_names.h"

namespace talvenor::logon::cp_badge_names {

const AdjectiveList _ADJECTIVES = {{
    {"rýchly", "rýchla"},
    {"statočný", "statočná"},
    {"múdry", "múdra"},
    {"tichý", "tichá"},
    {"bystrý", "bystrá"},
    {"verný", "verná"},
    {"pokojný", "pokojná"},
    {"veselý", "veselá"},
    {"zlatý", "zlatá"},
    {"strieborný", "strieborná"},
    {"šikovný", "šikovná"},
    {"vzácny", "vzácna"},
    {"jasný", "jasná"},
    {"smelý", "smelá"},
    {"láskavý", "láskavá"},
    {"pozorný", "pozorná"},
}};

const AnimalList _ANIMALS_M = {"sokol",  "rys",   "medveď", "vlk",   "orol",   "bocian",
                               "zajac",  "kamzík", "svišť",  "jeleň", "bobor",  "ježko",
                               "jastrab", "výr",   "zubor",  "los"};

const AnimalList _ANIMALS_F = {"líška", "sova",     "veverička", "srnka",     "kuna",
                               "vydra", "lastovička", "včela",   "laň",       "sýkorka",
                               "volavka", "labuť",  "hrdlička",  "salamandra", "rosnička",
                               "čajka"};

const std::array<LanguageWords, 3> _WORDS_L10N = {{
    {"en",
     {{{"swift", "swift"},
       {"brave", "brave"},
       {"wise", "wise"},
       {"quiet", "quiet"},
       {"keen", "keen"},
       {"loyal", "loyal"},
       {"calm", "calm"},
       {"cheerful", "cheerful"},
       {"golden", "golden"},
       {"silver", "silver"},
       {"nimble", "nimble"},
       {"rare", "rare"},
       {"bright", "bright"},
       {"bold", "bold"},
       {"kind", "kind"},
       {"watchful", "watchful"}}},
     {{{"falcon"}, {"lynx"}, {"bear"}, {"wolf"}, {"eagle"}, {"stork"}, {"hare"}, {"chamois"},
       {"marmot"}, {"stag"}, {"beaver"}, {"hedgehog"}, {"hawk"}, {"eagle owl"}, {"bison"}, {"moose"}}},
     {{{"fox"}, {"owl"}, {"squirrel"}, {"roe deer"}, {"marten"}, {"otter"}, {"swallow"}, {"bee"},
       {"doe"}, {"chickadee"}, {"heron"}, {"swan"}, {"turtle dove"}, {"salamander"}, {"tree frog"},
       {"gull"}}}},
    {"cs",
     {{{"rychlý", "rychlá"},
       {"statečný", "statečná"},
       {"moudrý", "moudrá"},
       {"tichý", "tichá"},
       {"bystrý", "bystrá"},
       {"věrný", "věrná"},
       {"klidný", "klidná"},
       {"veselý", "veselá"},
       {"zlatý", "zlatá"},
       {"stříbrný", "stříbrná"},
       {"šikovný", "šikovná"},
       {"vzácný", "vzácná"},
       {"jasný", "jasná"},
       {"smělý", "smělá"},
       {"laskavý", "laskavá"},
       {"pozorný", "pozorná"}}},
     {{{"sokol", 'm'}, {"rys", 'm'}, {"medvěd", 'm'}, {"vlk", 'm'}, {"orel", 'm'}, {"čáp", 'm'},
       {"zajíc", 'm'}, {"kamzík", 'm'}, {"svišť", 'm'}, {"jelen", 'm'}, {"bobr", 'm'}, {"ježek", 'm'},
       {"jestřáb", 'm'}, {"výr", 'm'}, {"zubr", 'm'}, {"los", 'm'}}},
     {{{"liška", 'f'}, {"sova", 'f'}, {"veverka", 'f'}, {"srnka", 'f'}, {"kuna", 'f'}, {"vydra", 'f'},
       {"vlaštovka", 'f'}, {"včela", 'f'}, {"laň", 'f'}, {"sýkorka", 'f'}, {"volavka", 'f'},
       {"labuť", 'f'}, {"hrdlička", 'f'}, {"mlok", 'm'}, {"rosnička", 'f'}, {"racek", 'm'}}}},
    {"uk",
     {{{"швидкий", "швидка"},
       {"хоробрий", "хоробра"},
       {"мудрий", "мудра"},
       {"тихий", "тиха"},
       {"кмітливий", "кмітлива"},
       {"вірний", "вірна"},
       {"спокійний", "спокійна"},
       {"веселий", "весела"},
       {"золотий", "золота"},
       {"срібний", "срібна"},
       {"спритний", "спритна"},
       {"рідкісний", "рідкісна"},
       {"ясний", "ясна"},
       {"сміливий", "смілива"},
       {"добрий", "добра"},
       {"уважний", "уважна"}}},
     {{{"сокіл", 'm'}, {"рись", 'f'}, {"ведмідь", 'm'}, {"вовк", 'm'}, {"орел", 'm'}, {"лелека", 'm'},
       {"заєць", 'm'}, {"козиця", 'f'}, {"бабак", 'm'}, {"олень", 'm'}, {"бобер", 'm'}, {"їжак", 'm'},
       {"яструб", 'm'}, {"пугач", 'm'}, {"зубр", 'm'}, {"лось", 'm'}}},
     {{{"лисиця", 'f'}, {"сова", 'f'}, {"білка", 'f'}, {"козуля", 'f'}, {"куниця", 'f'},
       {"видра", 'f'}, {"ластівка", 'f'}, {"бджола", 'f'}, {"лань", 'f'}, {"синиця", 'f'},
       {"чапля", 'f'}, {"лебідь", 'm'}, {"горлиця", 'f'}, {"саламандра", 'f'}, {"квакша", 'f'},
       {"чайка", 'f'}}}},
}};

const LanguageWords* _words_for(std::string_view code) noexcept {
  for (const LanguageWords& words : _WORDS_L10N) {
    if (words.code == code) return &words;
  }
  return nullptr;
}

}  // namespace talvenor::logon::cp_badge_names
